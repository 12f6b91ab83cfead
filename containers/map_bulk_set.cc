// The full-key index of MapBulkSetter: the entries in one array, and linear probing over a
// power-of-two table of 8-byte slots (a 32-bit hash and a position in that array), kept at most
// half full. The keys are read from the entries themselves, which the map never moves (growing
// the table relinks entries, it does not copy them).

#include "containers/map_bulk_set.h"

#include <cstdlib>
#include <cstring>

#include "containers/map_internal.h"

namespace zelt {
namespace {

constexpr uint64_t kFirstCapacity = 16;

// 64-bit hash of every byte of the key, sixteen at a time in two independent lanes (the last
// sixteen overlapping the ones before them), with a final avalanche so that the low bits that
// pick the slot depend on the whole key. Two lanes halve the chain of dependent multiplies
// that a long key, such as a path, waits for.
uint64_t FullKeyHash(const char *key, size_t length) {
  constexpr uint64_t kMul = 0xFF51AFD7ED558CCDull;
  uint64_t a = 0x9E3779B97F4A7C15ull ^ length;
  uint64_t b = 0xC2B2AE3D27D4EB4Full;
  auto mix = [](uint64_t h, uint64_t word) {
    h = (h ^ word) * kMul;
    return h ^ (h >> 29);
  };
  auto word_at = [key](size_t i) {
    uint64_t word;
    std::memcpy(&word, key + i, 8);
    return word;
  };
  if (length >= 16) {
    for (size_t i = 0; i + 16 < length; i += 16) {
      a = mix(a, word_at(i));
      b = mix(b, word_at(i + 8));
    }
    a = mix(a, word_at(length - 16));
    b = mix(b, word_at(length - 8));
  } else if (length >= 8) {
    a = mix(a, word_at(0));
    b = mix(b, word_at(length - 8));
  } else {
    uint64_t word = 0;
    for (size_t i = 0; i < length; i++) {
      word |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
    }
    a = mix(a, word);
  }
  uint64_t h = a ^ (b * 0x94D049BB133111EBull);
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

MapBulkSetter::~MapBulkSetter() { Finish(); }

void MapBulkSetter::Drop() {
  std::free(slots_);
  std::free(entries_);
  slots_ = nullptr;
  entries_ = nullptr;
  capacity_ = entries_capacity_ = 0;
  present_ = count_ = 0;
}

// The slot of key, or the free slot where it belongs.
uint64_t *MapBulkSetter::Probe(uint32_t hash, const char *key) const {
  const uint64_t mask = capacity_ - 1;
  for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t *slot = &slots_[i];
    if (*slot == 0) return slot;
    if (static_cast<uint32_t>(*slot >> 32) == hash &&
        std::strcmp(map_entry_key(entries_[(*slot & 0xFFFFFFFFu) - 1]), key) == 0) {
      return slot;
    }
  }
}

// Room for `keys` entries, the slots at most half full; both arrays move to larger ones when
// needed. false when they cannot be allocated (the old ones are kept).
bool MapBulkSetter::Reserve(uint64_t keys) {
  if (keys > UINT32_MAX) return false;
  if (keys > entries_capacity_) {
    uint64_t capacity = entries_capacity_ == 0 ? kFirstCapacity : entries_capacity_ * 2;
    while (capacity < keys) capacity *= 2;
    auto *entries =
        static_cast<map_entry **>(std::realloc(entries_, capacity * sizeof(map_entry *)));
    if (entries == nullptr) return false;
    entries_ = entries;
    entries_capacity_ = capacity;
  }
  if (keys * 2 <= capacity_) return true;
  uint64_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
  while (capacity < keys * 2) capacity *= 2;
  auto *slots = static_cast<uint64_t *>(std::calloc(capacity, sizeof(uint64_t)));
  if (slots == nullptr) return false;
  const uint64_t mask = capacity - 1;
  for (uint64_t i = 0; i < capacity_; i++) {
    if (slots_[i] == 0) continue;
    uint64_t j = (slots_[i] >> 32) & mask;
    while (slots[j] != 0) j = (j + 1) & mask;
    slots[j] = slots_[i];
  }
  std::free(slots_);
  slots_ = slots;
  capacity_ = capacity;
  return true;
}

// Indexes the entries the map holds before the first Set. Their keys are distinct.
bool MapBulkSetter::Build() {
  const uint64_t present = head_->entry_count;
  // Without room for the hint, the index starts small and grows.
  if (!Reserve(present + (expected_ > 0 ? expected_ : 1)) && !Reserve(present + 1)) return false;
  for (uint32_t b = 0; b < head_->bucket_count; b++) {
    for (map_entry *e = head_->buckets[b].head; e != nullptr; e = e->next) {
      if (!Reserve(count_ + 1)) return false;
      const char *key = map_entry_key(e);
      const auto hash = static_cast<uint32_t>(FullKeyHash(key, std::strlen(key)));
      entries_[count_++] = e;
      *Probe(hash, key) = uint64_t{hash} << 32 | count_;
    }
  }
  present_ = count_;
  return true;
}

int MapBulkSetter::Set(const char *key, const void *value, int width) {
  return Set(key, std::strlen(key), value, width);
}

// The map's hash reads at most the first 16 bytes of a key: a key as long as that which starts
// with the same 16 bytes as the key hashed last hashes alike.
uint32_t MapBulkSetter::MapHash(const char *key, uint64_t length) {
  if (length < kMapHashedBytes) return map_hash(key);
  if (!prefix_known_ || std::memcmp(prefix_, key, kMapHashedBytes) != 0) {
    std::memcpy(prefix_, key, kMapHashedBytes);
    prefix_hash_ = map_hash(key);
    prefix_known_ = true;
  }
  return prefix_hash_;
}

int MapBulkSetter::Set(const char *key, uint64_t length, const void *value, int width) {
  if (state_ == Index::kNotBuilt) {
    state_ = Build() ? Index::kBuilt : Index::kGivenUp;
    if (state_ == Index::kGivenUp) Drop();
  }
  if (state_ == Index::kBuilt && !Reserve(count_ + 1)) {
    Finish();
    state_ = Index::kGivenUp;
  }
  if (state_ == Index::kGivenUp) return map_set_in(alloc_, head_, key, value, width);
  if (width < 0) return -1;
  const auto hash = static_cast<uint32_t>(FullKeyHash(key, length));
  // The entry is built while the key's slot is fetched, and released again should the key be
  // present. Failing to build it fails the set only when the key is absent, as in map_set_in.
  __builtin_prefetch(&slots_[hash & (capacity_ - 1)]);
  map_entry *e = map_newnode_hashed(alloc_, key, length, MapHash(key, length), value, width);
  uint64_t *slot = Probe(hash, key);
  if (*slot != 0) {
    if (e != nullptr) alloc_.Release(e);
    std::memcpy(entries_[(*slot & 0xFFFFFFFFu) - 1]->value, value, static_cast<size_t>(width));
    return 0;
  }
  if (e == nullptr) return -1;
  entries_[count_++] = e;
  *slot = uint64_t{hash} << 32 | count_;
  return 0;
}

// The table size after inserting new keys one at a time until the map holds `entries`: it
// doubles (from 0 to 1) before each insertion that finds it full.
static uint64_t GrownBucketCount(uint32_t bucket_count, uint64_t entries) {
  uint64_t count = bucket_count;
  while (count < entries) count = count == 0 ? 1 : count * 2;
  return count;
}

void MapBulkSetter::Finish() {
  const uint64_t waiting = count_ - present_;
  if (waiting > 0) {
    const uint64_t grown = GrownBucketCount(head_->bucket_count, head_->entry_count + waiting);
    // On failure (or beyond 32 bits) the insertions below try the growth again one by one.
    if (grown != head_->bucket_count && grown <= UINT32_MAX) {
      map_resize(alloc_, head_, static_cast<uint32_t>(grown));
    }
    // Each links without growing when the growth above worked.
    constexpr uint64_t kAhead = 8;
    for (uint64_t i = present_; i < count_; i++) {
      if (i + kAhead < count_) __builtin_prefetch(entries_[i + kAhead], 1);
      map_insert_in(alloc_, head_, entries_[i]);
    }
  }
  Drop();
  if (state_ == Index::kBuilt) state_ = Index::kNotBuilt;
}

}  // namespace zelt
