// String hash map: separate chaining over a power-of-two table, one allocation per entry
// (header, key and value together). Maps stored in databases are looked up and walked in place,
// so the hash, the bucket rule (hash AND (bucket_count - 1)), the growth points and the order in
// which map_resize relinks entries must stay exactly as they are.
//
// Work per call: lookups hash at most 16 bytes and compare full keys only on equal hashes; they
// allocate nothing. An insertion makes one allocation, plus one reallocation of the table when
// it doubles (on the 1st, 2nd, 3rd, 5th, 9th ... insertion).

#include <algorithm>
#include <utility>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "containers/map_internal.h"
#include "util/coding.h"
#include "util/prefetch.h"
#include "zelt/storage.h"

static_assert(sizeof(map_entry) == MAP_ENTRY_KEY_OFFSET);
static_assert(offsetof(map_entry, hash) == 0);
static_assert(offsetof(map_entry, padding) == 4);
static_assert(offsetof(map_entry, value) == 8);
static_assert(offsetof(map_entry, next) == 16);
static_assert(alignof(map_entry) == 1);

static_assert(sizeof(map_bucket) == 8);
static_assert(alignof(map_bucket) == 1);

static_assert(sizeof(map_head) == 16);
static_assert(offsetof(map_head, buckets) == 0);
static_assert(offsetof(map_head, bucket_count) == 8);
static_assert(offsetof(map_head, entry_count) == 12);
static_assert(alignof(map_head) == 1);

static_assert(sizeof(typed_map) == 32);
static_assert(offsetof(typed_map, head) == 0);
static_assert(offsetof(typed_map, lookup_result) == 16);
static_assert(offsetof(typed_map, value_slot) == 24);
static_assert(alignof(typed_map) == 1);

namespace zelt {
namespace {

// ---------------------------------------------------------------------------------------------
// Private helpers
// ---------------------------------------------------------------------------------------------

constexpr int kHashedBytes = 16;
constexpr uint32_t kHashSeed = 5381;
constexpr uint32_t kCursorStart = 0xFFFFFFFFu;
constexpr uint32_t kMaxBucketCount = 0x80000000u;

// A link is the address of an 8-byte pointer to an entry: a bucket slot or an entry's `next`.
// Either may be unaligned, hence the byte-wise access.
map_entry *LoadLink(const void *link) { return DecodePointer<map_entry>(link); }
void StoreLink(void *link, const map_entry *e) { EncodePointer(link, e); }

void *BucketLink(const map_head *head, uint32_t index) { return &head->buckets[index]; }
void *NextLink(map_entry *e) { return reinterpret_cast<char *>(e) + offsetof(map_entry, next); }

uint32_t BucketIndex(const map_head *head, uint32_t hash) {
  return hash & (head->bucket_count - 1);
}

// The entry of `key`, and in *link_out the link that points to it. NULL when absent; an empty
// map (no table) reads nothing.
map_entry *Find(const map_head *head, const char *key, void **link_out) {
  if (head->bucket_count == 0) return nullptr;
  const uint32_t hash = map_hash(key);
  void *link = BucketLink(head, BucketIndex(head, hash));
  for (map_entry *e = LoadLink(link); e != nullptr; e = LoadLink(link)) {
    if (e->hash == hash && std::strcmp(map_entry_key(e), key) == 0) {
      if (link_out != nullptr) *link_out = link;
      return e;
    }
    link = NextLink(e);
  }
  return nullptr;
}

void LinkAtHead(map_head *head, map_entry *e) {
  void *link = BucketLink(head, BucketIndex(head, e->hash));
  e->next = LoadLink(link);
  StoreLink(link, e);
}

// The end of every insertion: grow the table when it is full, then link `e`. On failure `e`
// is released and the map keeps its entries.
int Insert(const map_allocator &alloc, map_head *head, map_entry *e) {
  if (head->entry_count >= head->bucket_count) {
    const uint32_t count = head->bucket_count;
    // A table of 2^31 buckets cannot double in 32 bits: the insertion fails as out of memory.
    const int grown =
        count >= kMaxBucketCount ? -1 : map_resize(alloc, head, count == 0 ? 1 : count * 2);
    if (grown != 0) {
      alloc.Release(e);
      return -1;
    }
  }
  LinkAtHead(head, e);
  head->entry_count++;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Allocator
// ---------------------------------------------------------------------------------------------

void *map_allocator::Allocate(uint64_t size) const {
  return region != nullptr ? brp_malloc(region, size) : std::malloc(size);
}

void *map_allocator::Reallocate(void *p, uint64_t size) const {
  return region != nullptr ? brp_realloc(region, p, size) : std::realloc(p, size);
}

void map_allocator::Release(void *p) const {
  if (region != nullptr) {
    brp_free(region, p);
  } else {
    std::free(p);
  }
}

// ---------------------------------------------------------------------------------------------
// Internals
// ---------------------------------------------------------------------------------------------

uint32_t map_hash(const char *key) {
  uint32_t h = kHashSeed;
  for (int i = 0; i < kHashedBytes && key[i] != '\0'; i++) {
    const uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(key[i])));
    h = (h * 33) ^ c;
  }
  return h;
}

map_entry *map_newnode(const map_allocator &alloc, const char *key, const void *value,
                       int width) {
  return map_newnode_hashed(alloc, key, std::strlen(key), map_hash(key), value, width);
}

map_entry *map_newnode_hashed(const map_allocator &alloc, const char *key, uint64_t key_length,
                              uint32_t hash, const void *value, int width) {
  const uint64_t key_size = key_length + 1;
  const uint64_t value_offset = (key_size + 7) & ~uint64_t{7};
  const uint64_t value_width = static_cast<uint64_t>(width);
  auto *bytes = static_cast<unsigned char *>(
      alloc.Allocate(MAP_ENTRY_KEY_OFFSET + value_offset + value_width));
  if (bytes == nullptr) return nullptr;
  auto *e = reinterpret_cast<map_entry *>(bytes);
  unsigned char *value_bytes = bytes + MAP_ENTRY_KEY_OFFSET + value_offset;
  // Nothing reads the padding; it is zeroed so that two builds of one database hold the same
  // bytes even in reused arena blocks. The padding lies inside the last 8 bytes of the key's
  // field, which are zeroed in one store before the key is copied over their front.
  std::memset(bytes + MAP_ENTRY_KEY_OFFSET + value_offset - 8, 0, 8);
  std::memcpy(bytes + MAP_ENTRY_KEY_OFFSET, key, key_size);
  e->hash = hash;
  e->padding = 0;
  e->value = value_bytes;
  e->next = nullptr;
  if (value != nullptr) {
    std::memcpy(value_bytes, value, value_width);
  } else {
    std::memset(value_bytes, 0, value_width);
  }
  return e;
}

// The relinking order fixes the iteration order of the map, which walks and prints expose:
// gather every entry onto the front of one list, visiting buckets from the last down and each
// chain from its head, then link them back at chain heads from the front of the list.
int map_resize(const map_allocator &alloc, map_head *head, uint32_t bucket_count) {
  map_entry *list = nullptr;
  for (uint32_t i = head->bucket_count; i-- > 0;) {
    map_entry *e = head->buckets[i].head;
    while (e != nullptr) {
      map_entry *next = e->next;
      e->next = list;
      list = e;
      e = next;
    }
  }

  auto *grown = static_cast<map_bucket *>(
      alloc.Reallocate(head->buckets, uint64_t{bucket_count} * sizeof(map_bucket)));
  if (grown != nullptr) {
    head->buckets = grown;
    head->bucket_count = bucket_count;
  } else if (head->buckets == nullptr) {
    return -1;
  }
  std::memset(head->buckets, 0, uint64_t{head->bucket_count} * sizeof(map_bucket));

  while (list != nullptr) {
    map_entry *next = list->next;
    LinkAtHead(head, list);
    list = next;
  }
  return grown != nullptr ? 0 : -1;
}

int map_set_in(const map_allocator &alloc, map_head *head, const char *key, const void *value,
               int width) {
  if (width < 0) return -1;
  if (map_entry *e = Find(head, key, nullptr)) {
    std::memcpy(e->value, value, static_cast<size_t>(width));
    return 0;
  }
  map_entry *e = map_newnode(alloc, key, value, width);
  if (e == nullptr) return -1;
  return Insert(alloc, head, e);
}

int map_insert_in(const map_allocator &alloc, map_head *head, map_entry *e) {
  return Insert(alloc, head, e);
}

int map_increment_int_in(const map_allocator &alloc, map_head *head, const char *key,
                         int width) {
  if (width < static_cast<int>(sizeof(int32_t))) return -1;
  if (map_entry *e = Find(head, key, nullptr)) {
    EncodeFixed32(e->value, DecodeFixed32(e->value) + 1);
    return 0;
  }
  map_entry *e = map_newnode(alloc, key, nullptr, width);
  if (e == nullptr) return -1;
  EncodeFixed32(e->value, 1);
  return Insert(alloc, head, e);
}

void map_remove_in(const map_allocator &alloc, map_head *head, const char *key) {
  void *link = nullptr;
  map_entry *e = Find(head, key, &link);
  if (e == nullptr) return;
  StoreLink(link, e->next);
  alloc.Release(e);
  head->entry_count--;
}

void map_deinit_in(const map_allocator &alloc, map_head *head) {
  for (uint32_t i = head->bucket_count; i-- > 0;) {
    map_entry *e = head->buckets[i].head;
    while (e != nullptr) {
      map_entry *next = e->next;
      alloc.Release(e);
      e = next;
    }
  }
  alloc.Release(head->buckets);
  head->buckets = nullptr;
  head->bucket_count = 0;
  head->entry_count = 0;
}

int typed_map_set_in(const map_allocator &alloc, typed_map *map, const char *key,
                     const void *value) {
  std::memcpy(map->value_slot, value, sizeof map->value_slot);
  return map_set_in(alloc, &map->head, key, map->value_slot, sizeof map->value_slot);
}

// One entry reached from a stored table: whole inside with its key's NUL, its value inside and
// passing the rule's check. The stored hash is not compared, since a wrong one only makes a key
// absent.
static bool EntryFitsIn(const map_entry *e, const StoredBounds &bounds, const MapValueRule &values) {
  if (!bounds.Holds(e, sizeof(map_entry)) || !bounds.HoldsText(map_entry_key(e))) return false;
  const void *value = e->value;
  if (!bounds.Holds(value, values.width)) return false;
  return values.check == nullptr || values.check(value, bounds);
}

// A map without a table reads nothing. The chain walk follows links as Find and map_next_ do.
static bool ChainFitsIn(const map_entry *e, const StoredBounds &bounds,
                        const MapValueRule &values, uint64_t *entries_left, uint64_t *steps) {
  for (; e != nullptr; e = e->next) {
    if (*entries_left == 0 || !TakeStep(steps)) return false;
    --*entries_left;
    if (!EntryFitsIn(e, bounds, values)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Large stored maps, checked depth by depth
// ---------------------------------------------------------------------------------------------
//
// The chain walk reads entries in bucket order, which is hash order: over a large map they lie
// scattered across the arena, and each link is known only once the entry before it has
// arrived, so the walk waits for one cache miss after another. MapDepthsFitIn reads the same
// entries one depth at a time and gives the same answer:
//
//   depth 0   the head of every non-empty bucket (the bucket array is read in order);
//   depth d+1 the `next` of every entry of depth d that has one.
//
// Every address of a depth is known before its entries are read, so they are fetched well
// ahead of their checks. Every chain is followed from its head to its end as the walk follows
// it, so the same entries are checked, as many times each. The walk's answer depends only on
// whether one of them fails, whether all of them together exceed entry_count (which ends a
// chain that loops) and whether the buckets and entries together exceed the steps, none of
// which depends on the order; and it leaves the same steps when it succeeds. A depth is held
// as 32-bit offsets into the arena, in one of two arrays (heap memory of the check only).

constexpr uint64_t kDepthPrefetchDistance = 16;

// The two depth arrays of one check, released together.
struct DepthArrays {
  uint32_t *current;
  uint32_t *next;
  explicit DepthArrays(uint64_t capacity)
      : current(static_cast<uint32_t *>(std::malloc(capacity * sizeof(uint32_t)))),
        next(static_cast<uint32_t *>(std::malloc(capacity * sizeof(uint32_t)))) {}
  DepthArrays(const DepthArrays &) = delete;
  DepthArrays &operator=(const DepthArrays &) = delete;
  ~DepthArrays() {
    std::free(current);
    std::free(next);
  }
  bool ok() const { return current != nullptr && next != nullptr; }
};

bool MapDepthsFitIn(const map_head *head, const StoredBounds &bounds, const MapValueRule &values,
                    uint64_t *steps, bool *done) {
  *done = false;
  const uint32_t count = head->bucket_count;
  const uint64_t span = static_cast<uint64_t>(bounds.hi - bounds.lo);
  if (count < kDepthCheckMinBuckets || (count & (count - 1)) != 0 ||
      !bounds.Holds(head->buckets, uint64_t{count} * sizeof(map_bucket)) || span > UINT32_MAX) {
    return false;
  }
  // The walk takes a step for every bucket before or between its entries: all of them here.
  if (*steps < count) {
    *done = true;
    return false;
  }
  uint64_t entries_left = head->entry_count;
  // A depth can hold no more entries than may still be visited; one more means failure. An
  // entry takes more than 16 bytes of the arena, so more than one offset per 16 bytes would
  // only come from chains sharing their tails beyond any writer's use: the walk answers for
  // those, and the arrays stay below half the arena's size.
  const uint64_t capacity = std::min(entries_left, *steps - count) + 1;
  if (capacity > span / 16 + 1) return false;
  DepthArrays depth(capacity);
  if (!depth.ok()) return false;
  *done = true;
  *steps -= count;

  const auto offset_of = [&](const map_entry *e) {
    return static_cast<uint32_t>(reinterpret_cast<const unsigned char *>(e) - bounds.lo);
  };
  uint64_t n = 0;
  for (uint32_t i = 0; i < count; i++) {
    const map_entry *e = LoadLink(BucketLink(head, i));
    if (e == nullptr) continue;
    if (!bounds.Holds(e, sizeof(map_entry)) || n + 1 == capacity) return false;
    depth.current[n++] = offset_of(e);
  }
  while (n > 0) {
    if (n > entries_left || n > *steps) return false;
    entries_left -= n;
    *steps -= n;
    uint64_t next_n = 0;
    for (uint64_t i = 0; i < n; i++) {
      if (i + kDepthPrefetchDistance < n) {
        PrefetchAddress(bounds.lo + depth.current[i + kDepthPrefetchDistance]);
      }
      auto *e = reinterpret_cast<map_entry *>(const_cast<unsigned char *>(bounds.lo) + depth.current[i]);
      if (!EntryFitsIn(e, bounds, values)) return false;
      const map_entry *next = LoadLink(NextLink(e));
      if (next == nullptr) continue;
      if (!bounds.Holds(next, sizeof(map_entry)) || next_n + 1 == capacity) return false;
      depth.next[next_n++] = offset_of(next);
    }
    std::swap(depth.current, depth.next);
    n = next_n;
  }
  return true;
}

// The chains of a stored map lie scattered over the arena, so walking them bucket after bucket
// waits for one cache miss per entry and another for its value. Chains of different buckets do
// not depend on each other: while bucket i is checked, the first entry of bucket
// i + kEntryDistance and the value of the first entry of bucket i + kValueDistance (whose entry
// was fetched kEntryDistance - kValueDistance buckets ago) are fetched. A prefetch never
// faults; a value address is only read from an entry that lies inside the arena.
constexpr uint32_t kEntryDistance = 16;
constexpr uint32_t kValueDistance = 8;

static void PrefetchChainsAhead(const map_head *head, uint32_t i, const StoredBounds &bounds) {
  const uint32_t count = head->bucket_count;
  if (i + kEntryDistance < count) {
    PrefetchAddress(LoadLink(BucketLink(head, i + kEntryDistance)));
  }
  if (i + kValueDistance < count) {
    const map_entry *e = LoadLink(BucketLink(head, i + kValueDistance));
    if (e != nullptr && bounds.Holds(e, sizeof(map_entry))) PrefetchAddress(e->value);
  }
}

bool MapFitsIn(const map_head *head, const StoredBounds &bounds, const MapValueRule &values,
               uint64_t *steps) {
  bool done = false;
  const bool fits = MapDepthsFitIn(head, bounds, values, steps, &done);
  return done ? fits : MapChainsFitIn(head, bounds, values, steps);
}

bool MapChainsFitIn(const map_head *head, const StoredBounds &bounds, const MapValueRule &values,
                    uint64_t *steps) {
  const uint32_t count = head->bucket_count;
  if (count == 0) return true;
  if ((count & (count - 1)) != 0) return false;
  if (!bounds.Holds(head->buckets, uint64_t{count} * sizeof(map_bucket))) return false;
  uint64_t entries_left = head->entry_count;
  for (uint32_t i = 0; i < count; i++) {
    if (!TakeStep(steps)) return false;
    PrefetchChainsAhead(head, i, bounds);
    if (!ChainFitsIn(LoadLink(BucketLink(head, i)), bounds, values, &entries_left, steps)) {
      return false;
    }
  }
  return true;
}

}  // namespace zelt

// ---------------------------------------------------------------------------------------------
// API (general heap)
// ---------------------------------------------------------------------------------------------

using zelt::kHeapAllocator;

extern "C" void *map_get_(const map_head *head, const char *key) {
  map_entry *e = zelt::Find(head, key, nullptr);
  return e != nullptr ? e->value : nullptr;
}

extern "C" int map_set_(map_head *head, const char *key, const void *value, int width) {
  return zelt::map_set_in(kHeapAllocator, head, key, value, width);
}

extern "C" int map_increment_int_(map_head *head, const char *key, int width) {
  return zelt::map_increment_int_in(kHeapAllocator, head, key, width);
}

extern "C" void map_remove_(map_head *head, const char *key) {
  zelt::map_remove_in(kHeapAllocator, head, key);
}

extern "C" map_cursor map_iter_(void) { return map_cursor{zelt::kCursorStart, nullptr}; }

// At the end the cursor rests at bucket_count (where the bucket scan stops the first time), so
// that every later call yields NULL instead of counting up towards a wrap to the start.
extern "C" const char *map_next_(const map_head *head, map_cursor *cursor) {
  if (cursor->entry != nullptr) {
    cursor->entry = cursor->entry->next;
    if (cursor->entry != nullptr) return zelt::map_entry_key(cursor->entry);
  }
  uint32_t i = cursor->bucket + 1;
  for (; i < head->bucket_count; i++) {
    cursor->entry = head->buckets[i].head;
    if (cursor->entry != nullptr) {
      cursor->bucket = i;
      return zelt::map_entry_key(cursor->entry);
    }
  }
  cursor->bucket = head->bucket_count;
  cursor->entry = nullptr;
  return nullptr;
}

extern "C" void *map_value_(const map_cursor *cursor) {
  return cursor->entry != nullptr ? cursor->entry->value : nullptr;
}

extern "C" void map_deinit_(map_head *head) { zelt::map_deinit_in(kHeapAllocator, head); }
