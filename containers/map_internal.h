// The string hash map over a chosen allocator: the general heap, or a region arena in which a
// database writer lays maps out exactly as the run-time code would. The map_ entry points of
// zelt/containers.h are these functions with the heap allocator.
//
// A map's layout (entry records, hash, bucket rule, growth points, relinking order) is a file
// format; there is one implementation of it, here, whatever the memory.
#ifndef ZELT_CONTAINERS_MAP_INTERNAL_H
#define ZELT_CONTAINERS_MAP_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "containers/allocator.h"
#include "containers/stored_bounds.h"
#include "zelt/containers.h"

namespace zelt {

// Hash over at most the first 16 bytes of `key`, bytes taken as signed: h = h * 33 ^ c from
// 5381, in wrapping 32-bit arithmetic.
uint32_t map_hash(const char *key);

// A new unlinked entry holding `key` and `width` bytes of `value` (zero bytes when `value` is
// NULL), or NULL when it cannot be allocated.
map_entry *map_newnode(const map_allocator &alloc, const char *key, const void *value,
                       int width);
// map_newnode for a caller that knows strlen(key) and map_hash(key) already: `key_length` and
// `hash` must be exactly those.
map_entry *map_newnode_hashed(const map_allocator &alloc, const char *key, uint64_t key_length,
                              uint32_t hash, const void *value, int width);
// Rebuilds the table with `bucket_count` buckets. 0, or -1 when the array cannot be resized, in
// which case every entry is back in the old table.
int map_resize(const map_allocator &alloc, map_head *head, uint32_t bucket_count);

// map_set_, map_increment_int_, map_remove_ and map_deinit_ over `alloc`.
int map_set_in(const map_allocator &alloc, map_head *head, const char *key, const void *value,
               int width);
// Links an unlinked entry from map_newnode whose key the map does not hold, as map_set_in
// links a new entry: the table grows first when it is full; on -1 (it cannot grow) the entry is
// released and the map keeps its entries.
int map_insert_in(const map_allocator &alloc, map_head *head, map_entry *e);
int map_increment_int_in(const map_allocator &alloc, map_head *head, const char *key,
                         int width);
void map_remove_in(const map_allocator &alloc, map_head *head, const char *key);
void map_deinit_in(const map_allocator &alloc, map_head *head);

// Typed set over `alloc`: stages the 8 bytes at `value` in value_slot, then map_set_in.
int typed_map_set_in(const map_allocator &alloc, typed_map *map, const char *key,
                     const void *value);

// What a stored map's values are to its readers: `width` value bytes each, and, when `check`
// is set, something those bytes lead to (a text, a record) that check(value, bounds) confirms.
struct MapValueRule {
  uint64_t width;
  bool (*check)(const void *value, const StoredBounds &bounds);
};

// True when every lookup (map_get_) and walk (map_next_, map_value_) of the stored map at head
// reads only inside `bounds`: with a table, bucket_count is a power of two and its bucket array
// lies inside; every entry reached from it lies whole inside with its key's NUL, its `value`
// holds the rule's width inside and passes the rule's check; the chains hold no more entries
// than entry_count all together, which ends a chain that loops. A bucket slot and an entry cost
// one of the *steps each; false once they run out. The head itself is the caller's to check.
bool MapFitsIn(const map_head *head, const StoredBounds &bounds, const MapValueRule &values,
               uint64_t *steps);

// The two ways MapFitsIn answers, with the same result and the same steps left: along the
// chains, bucket after bucket; and, for a table of kDepthCheckMinBuckets buckets or more, one
// depth of every chain at a time, whose entries are all known before they are read and so
// cost far fewer waits for memory over a large map. The second sets *done to false, having
// taken no step, when it does not apply or cannot get its memory; the first then answers.
inline constexpr uint32_t kDepthCheckMinBuckets = 1u << 14;
bool MapChainsFitIn(const map_head *head, const StoredBounds &bounds, const MapValueRule &values,
                    uint64_t *steps);
bool MapDepthsFitIn(const map_head *head, const StoredBounds &bounds, const MapValueRule &values,
                    uint64_t *steps, bool *done);

// The key stored at offset 24 of an entry.
inline const char *map_entry_key(const map_entry *e) {
  return reinterpret_cast<const char *>(e) + MAP_ENTRY_KEY_OFFSET;
}

}  // namespace zelt

#endif  // ZELT_CONTAINERS_MAP_INTERNAL_H
