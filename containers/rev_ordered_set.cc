// Reverse ordered set: a sorted array of texts stored back to front, so that "which stored text
// is an ending of this path" becomes a prefix question a binary search can answer. Sets are
// embedded in database records and searched in place.
//
// Order: bytes compare as signed 8-bit values, a text sorts before its extensions. The probe is
// never copied: position k of an input of length n is text[n - 1 - k].
//
// Work per call: searches are one binary search, no allocation. An insertion is one block move
// of the item array and one allocation of exactly length + 1 bytes, so that a set built in an
// arena is compact.

#include <cstdlib>
#include <cstring>

#include "containers/allocator.h"
#include "containers/rev_ordered_set_internal.h"
#include "util/coding.h"
#include "zelt/containers.h"

static_assert(sizeof(rev_ordered_item) == 8);
static_assert(alignof(rev_ordered_item) == 1);

static_assert(sizeof(rev_ordered_set) == 24);
static_assert(offsetof(rev_ordered_set, rev_items) == 0);
static_assert(offsetof(rev_ordered_set, rev_count) == 8);
static_assert(offsetof(rev_ordered_set, rev_capacity) == 12);
static_assert(offsetof(rev_ordered_set, rev_region) == 16);
static_assert(alignof(rev_ordered_set) == 1);

namespace zelt {
namespace {

// ---------------------------------------------------------------------------------------------
// Private helpers
// ---------------------------------------------------------------------------------------------

// Larger capacities would overflow the 32-bit size of the item array.
constexpr uint32_t kMaxCapacity = UINT32_MAX / sizeof(rev_ordered_item);

void *Allocate(void *region, uint64_t size) { return map_allocator{region}.Allocate(size); }

void Release(void *region, void *p) { map_allocator{region}.Release(p); }

// How a stored entry compares with the reversed input.
enum class Order { kSmaller, kHit, kGreater };

int8_t Signed(char c) { return static_cast<int8_t>(c); }

// When the entry ends first: a hit for the exact search only if the input ends there too, a
// hit for the partial search always (the entry is then an ending of the input).
enum class Match { kExact, kEnding };

// The empty entry and the empty input need no case of their own: an empty entry ends at k = 0,
// and a non-empty entry meets the end of an empty input at k = 0.
Order Compare(const char *entry, const char *text, uint32_t length, Match match) {
  for (uint32_t k = 0;; k++) {
    if (entry[k] == '\0') {
      return match == Match::kEnding || k == length ? Order::kHit : Order::kSmaller;
    }
    if (k == length) return Order::kGreater;
    const int8_t e = Signed(entry[k]);
    const int8_t in = Signed(text[length - 1 - k]);
    if (e < in) return Order::kSmaller;
    if (e > in) return Order::kGreater;
  }
}

struct SearchResult {
  int hit;      // index of the hit, or -1
  uint32_t lo;  // insertion point when there is no hit
};

SearchResult Search(const rev_ordered_set *set, const char *text, uint32_t length, Match match) {
  const rev_ordered_item *items = set->rev_items;
  uint32_t lo = 0;
  uint32_t hi = set->rev_count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    switch (Compare(items[mid].text, text, length, match)) {
      case Order::kSmaller:
        lo = mid + 1;
        break;
      case Order::kGreater:
        hi = mid;
        break;
      case Order::kHit:
        return {static_cast<int>(mid), lo};
    }
  }
  return {-1, lo};
}

}  // namespace

// An item slot may sit at any address: its pointer is decoded bytewise.
bool SetFitsIn(const rev_ordered_set *set, const StoredBounds &bounds, uint64_t *steps) {
  const uint32_t count = set->rev_count;
  if (count == 0) return true;
  const uint32_t capacity = set->rev_capacity;
  const rev_ordered_item *items = set->rev_items;
  if (count > capacity || !bounds.Holds(items, uint64_t{capacity} * sizeof(rev_ordered_item))) {
    return false;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (!TakeStep(steps) || !bounds.HoldsText(DecodePointer<const char>(&items[i]))) return false;
  }
  return true;
}

}  // namespace zelt

// ---------------------------------------------------------------------------------------------
// API
// ---------------------------------------------------------------------------------------------

extern "C" void zelt_initialize_rev_ordered_set(rev_ordered_set *set, uint32_t capacity,
                                                void *region) {
  set->rev_region = region;
  set->rev_count = 0;
  void *items = nullptr;
  if (capacity <= zelt::kMaxCapacity) {
    const uint32_t size = capacity * static_cast<uint32_t>(sizeof(rev_ordered_item));
    items = zelt::Allocate(region, size);
    if (items != nullptr) std::memset(items, 0, size);
  }
  set->rev_items = static_cast<rev_ordered_item *>(items);
  set->rev_capacity = items != nullptr ? capacity : 0;
}

// Clearing rev_items and rev_capacity keeps a later insertion from writing into the released
// array: it finds a full set of capacity 0.
extern "C" void zelt_deallocated_rev_ordered_set(rev_ordered_set *set) {
  void *region = set->rev_region;
  rev_ordered_item *items = set->rev_items;
  while (set->rev_count > 0) {
    zelt::Release(region, items[set->rev_count - 1].text);
    set->rev_count--;
  }
  zelt::Release(region, items);
  set->rev_items = nullptr;
  set->rev_capacity = 0;
}

extern "C" int zelt_rev_ordered_find(const rev_ordered_set *set, const char *text,
                                     uint32_t length) {
  return zelt::Search(set, text, length, zelt::Match::kExact).hit;
}

// The text is allocated before anything moves, so that a failed allocation changes nothing.
extern "C" int zelt_rev_ordered_set_insert(rev_ordered_set *set, const char *text,
                                           uint32_t length) {
  const zelt::SearchResult found = zelt::Search(set, text, length, zelt::Match::kExact);
  if (found.hit >= 0) return found.hit;
  if (set->rev_count == set->rev_capacity) return -1;
  auto *stored = static_cast<char *>(zelt::Allocate(set->rev_region, uint64_t{length} + 1));
  if (stored == nullptr) return -1;

  rev_ordered_item *items = set->rev_items;
  const uint32_t lo = found.lo;
  std::memmove(&items[lo + 1], &items[lo], (set->rev_count - lo) * sizeof(rev_ordered_item));
  items[lo].text = stored;
  set->rev_count++;
  for (uint32_t k = 0; k < length; k++) stored[k] = text[length - 1 - k];
  stored[length] = '\0';
  return static_cast<int>(lo);
}

extern "C" int zelt_rev_ordered_find_partial(const rev_ordered_set *set, const char *text,
                                             uint32_t length) {
  return zelt::Search(set, text, length, zelt::Match::kEnding).hit;
}
