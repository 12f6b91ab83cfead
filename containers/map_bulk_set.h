// Setting many keys of one map in a row, in time linear in their number whatever they share.
//
// The map hashes only the first 16 bytes of a key, so keys such as paths under one directory
// all fall into one chain: every map_set_in walks that whole chain to learn whether its key is
// present, and every doubling of the table relinks it, so filling a map with n such keys costs
// n * n / 2 comparisons and a walk of the chain per doubling. A MapBulkSetter keeps, while it
// lives, an index over the full keys: a present key is found through the index, and the new
// entries wait, in the order of their Set, until Finish grows the table once and links them.
//
// When Finish returns, the map is exactly as the same sequence of map_set_in calls leaves it:
// the same entries and values, the same table size, the same chains in the same order (every
// chain holds its entries newest first, which linking in Set order reproduces). Only the
// allocations differ: their order, the index's own, and an entry that a Set builds while it
// looks its key up and releases again when the key is present. Until Finish the map does not
// show the new entries.
//
// The index is an open-addressing table on the general heap (malloc, free), built on the first
// Set from the entries the map already holds and kept at most half full; the destructor
// finishes and frees it. When it cannot be allocated or grown, the setter links what waits and
// every later Set is map_set_in.
//
// Nothing else may use the map while a setter over it lives.
#ifndef ZELT_CONTAINERS_MAP_BULK_SET_H
#define ZELT_CONTAINERS_MAP_BULK_SET_H

#include <cstdint>

#include "containers/allocator.h"
#include "zelt/containers.h"

namespace zelt {

class MapBulkSetter {
 public:
  MapBulkSetter(const map_allocator &alloc, map_head *head) : alloc_(alloc), head_(head) {}
  ~MapBulkSetter();
  MapBulkSetter(const MapBulkSetter &) = delete;
  MapBulkSetter &operator=(const MapBulkSetter &) = delete;

  // map_set_in(alloc, head, key, value, width), the linking of a new key left to Finish: 0, or
  // -1 when the entry cannot be allocated (the growth of the table, which can also fail, is
  // Finish's). One hash of the full key; no chain is walked.
  int Set(const char *key, const void *value, int width);
  // Set for a caller that knows strlen(key): `length` must be exactly that.
  int Set(const char *key, uint64_t length, const void *value, int width);

  // A hint: about `keys` keys are to be set, so that the index is made that large at once
  // instead of growing on the way. Before the first Set.
  void Expect(uint64_t keys) { expected_ = keys; }

  // Grows the table to the size the insertions reach and links the waiting entries in Set
  // order. Should the one growth fail, each entry is inserted in turn as map_set_in inserts it
  // (each retrying the growth, released when that fails). The setter can be used again.
  void Finish();

  // Whether Set goes through the index: false before the first Set, after Finish, and for
  // good once the index could not be allocated or grown.
  bool Indexed() const { return state_ == Index::kBuilt; }

 private:
  enum class Index { kNotBuilt, kBuilt, kGivenUp };

  bool Build();
  bool Reserve(uint64_t keys);
  uint64_t *Probe(uint32_t hash, const char *key) const;
  void Drop();
  uint32_t MapHash(const char *key, uint64_t length);

  static constexpr uint64_t kMapHashedBytes = 16;

  map_allocator alloc_;
  map_head *head_;
  uint64_t expected_ = 0;
  Index state_ = Index::kNotBuilt;
  // entries_[0, present_) are the entries the map held when the index was built,
  // entries_[present_, count_) the new ones in Set order, waiting for Finish.
  map_entry **entries_ = nullptr;
  uint64_t present_ = 0;
  uint64_t count_ = 0;
  uint64_t entries_capacity_ = 0;
  // Open addressing over entries_: a slot is 0 when free, else the low 32 bits of its key's
  // hash (which also pick its first slot) above the entry's position in entries_ plus 1.
  uint64_t *slots_ = nullptr;
  uint64_t capacity_ = 0;  // slots: 0 or a power of two, at least twice count_
  // The first 16 bytes of the last key set that had as many, and their map_hash.
  bool prefix_known_ = false;
  char prefix_[kMapHashedBytes];
  uint32_t prefix_hash_ = 0;
};

}  // namespace zelt

#endif  // ZELT_CONTAINERS_MAP_BULK_SET_H
