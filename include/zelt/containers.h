/*
 * Containers: the string hash map and the reverse ordered set.
 *
 * Both are stored inside rules databases and used there in place, so their records are a file
 * format: little-endian, 8-byte pointers, packed (a record in an arena sits at any address).
 * Fields of the packed records may be read and written as members; never take the address of a
 * pointer member or of a pointer array element as a typed pointer, since it may be unaligned.
 */
#ifndef ZELT_CONTAINERS_H
#define ZELT_CONTAINERS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- string hash map -------------------------------------------------------------------- */

#pragma pack(push, 1)

/* map_entry: one allocation of 24 + v + value width bytes, v being strlen(key) + 1 rounded up
 * to a multiple of 8.
 *
 *   OFFSET  SIZE        DESCRIPTION
 *        0  4           hash    hash of the key (map_hash in containers/map_internal.h)
 *        4  4           padding, not written
 *        8  8           value   address of the value bytes, this entry + 24 + v
 *       16  8           next    next entry of the same bucket chain, NULL at the end
 *       24  strlen + 1  the key with its NUL; padding up to 24 + v is not written
 *   24 + v  width       the value bytes
 */
typedef struct map_entry {
  uint32_t hash;
  uint32_t padding;
  void *value;
  struct map_entry *next;
} map_entry;

#define MAP_ENTRY_KEY_OFFSET 24

/* One slot of a bucket array: the head of a chain. A bucket array is an unaligned array of
 * bucket_count such slots. */
typedef struct map_bucket {
  map_entry *head;
} map_bucket;

/* map_head: the untyped map (16 bytes). All zero is an empty map without a table.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  buckets       bucket_count slots; NULL while bucket_count is 0
 *        8     4  bucket_count  0 or a power of two
 *       12     4  entry_count   never above bucket_count after an insertion
 */
typedef struct map_head {
  map_bucket *buckets;
  uint32_t bucket_count;
  uint32_t entry_count;
} map_head;

/* typed_map: a map with 8-byte values as embedded in records and globals (32 bytes).
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0    16  head           map_head
 *       16     8  lookup_result  value found by the last typed lookup, or NULL
 *       24     8  value_slot     staging copy of the value being set
 */
typedef struct typed_map {
  map_head head;
  void *lookup_result;
  unsigned char value_slot[8];
} typed_map;

#pragma pack(pop)

/* Iteration state, held by the caller. A fresh cursor has bucket 0xFFFFFFFF and entry NULL. */
typedef struct map_cursor {
  uint32_t bucket;
  map_entry *entry;
} map_cursor;

/* The value bytes of `key`, or NULL. Reads no table when the map is empty; allocates nothing. */
void *map_get_(const map_head *head, const char *key);
/* Copies `width` bytes of `value` into the entry of `key`, creating it when absent (the table
 * doubles when full). 0, or -1 when memory runs out (the map keeps every entry it had). */
int map_set_(map_head *head, const char *key, const void *value, int width);
/* Adds 1 to the 32-bit counter of `key` (wrapping), creating it with the value 1 when absent;
 * `width` is the width of the counter's value, sizeof(int). 0, or -1 when memory runs out. */
int map_increment_int_(map_head *head, const char *key, int width);
/* Removes and frees the entry of `key`; an absent key is no error. The table never shrinks. */
void map_remove_(map_head *head, const char *key);
map_cursor map_iter_(void);
/* The key of the next entry (buckets in ascending order, each chain from its head), or NULL at
 * the end and on every call after it. */
const char *map_next_(const map_head *head, map_cursor *cursor);
/* The value bytes of the cursor's entry, or NULL when it has none. */
void *map_value_(const map_cursor *cursor);
/* Frees every entry and the table and zeroes the head, which is then an empty map. */
void map_deinit_(map_head *head);

/* Typed conveniences over a typed_map with 8-byte values. */
static inline void typed_map_init(typed_map *map) { memset(map, 0, sizeof *map); }

/* map_get_ on the head; the result is also kept in lookup_result, NULL included. */
static inline void *typed_map_get(typed_map *map, const char *key) {
  void *found = map_get_(&map->head, key);
  map->lookup_result = found;
  return found;
}

/* Stages the 8 bytes at `value` in value_slot and sets them for `key`. */
static inline int typed_map_set(typed_map *map, const char *key, const void *value) {
  memcpy(map->value_slot, value, sizeof map->value_slot);
  return map_set_(&map->head, key, map->value_slot, (int)sizeof map->value_slot);
}

/* ---- reverse ordered set ---------------------------------------------------------------- */

#pragma pack(push, 1)

/* One slot of the item array: a stored text, the inserted bytes reversed and NUL-terminated. */
typedef struct rev_ordered_item {
  char *text;
} rev_ordered_item;

/* rev_ordered_set (24 bytes). Items 0 .. rev_count - 1 are sorted by signed bytes, a prefix
 * before its extensions, and distinct.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  rev_items     array of rev_capacity slots
 *        8     4  rev_count     stored texts
 *       12     4  rev_capacity  slots of rev_items
 *       16     8  rev_region    arena the array and texts come from, NULL for the heap
 */
typedef struct rev_ordered_set {
  rev_ordered_item *rev_items;
  uint32_t rev_count;
  uint32_t rev_capacity;
  void *rev_region;
} rev_ordered_set;

#pragma pack(pop)

/* Makes an empty set of `capacity` zeroed slots from `region` (brp_malloc) or, when region is
 * NULL, from the heap. When the array cannot be had the set is empty with capacity 0. */
void zelt_initialize_rev_ordered_set(rev_ordered_set *set, uint32_t capacity, void *region);
/* Frees every text and the array; the set is then empty with no array (rev_items NULL,
 * rev_capacity 0) and keeps its rev_region. */
void zelt_deallocated_rev_ordered_set(rev_ordered_set *set);
/* Index of the stored text equal to the `length` bytes at `text` read backwards, or -1. */
int zelt_rev_ordered_find(const rev_ordered_set *set, const char *text, uint32_t length);
/* Index of the text after storing it: its present index when already stored, -1 when the set is
 * full or the text cannot be allocated (the set is then unchanged). */
int zelt_rev_ordered_set_insert(rev_ordered_set *set, const char *text, uint32_t length);
/* Index of a stored text that is an ending of the input, or -1. Binary search that stops at the
 * first probed ending: an ending can be missed when another text sharing it is probed first. */
int zelt_rev_ordered_find_partial(const rev_ordered_set *set, const char *text, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_CONTAINERS_H */
