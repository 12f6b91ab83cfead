/*
 * Rules whitelist files: per PHP script file, the rules that must not fire for it, plus one
 * global list that holds for every script.
 *
 * A whitelist file is read whole into one process-wide buffer (a 100000-byte static buffer, or
 * a heap buffer of exactly the file size for larger files); each list is sorted in place,
 * descending, and a typed_map with 8-byte values maps a script file name to the address of its
 * list inside that buffer. Reading another file reuses the buffer, so only the map filled last
 * is valid. The first list with an empty name and a non-zero identifier becomes the global list
 * and is not put in the map.
 *
 * Two file versions exist, told apart by the first 4 bytes; numbers are little-endian:
 *   version 3: 4228-byte records (4 bytes not read, a 4096-byte NUL-terminated name, 32
 *              identifiers, 0 for an empty slot); the map value is the identifier array.
 *   version 4: entries (2-byte name_len, the name with its NUL, a count byte n, n unaligned
 *              identifiers) up to the end of the file; the map value is the count byte.
 * Loading never reports an error: a missing, unreadable or damaged file ends the walk and keeps
 * the entries already put in the map.
 */
#ifndef ZELT_WHITELIST_H
#define ZELT_WHITELIST_H

#include <stdint.h>

#include "zelt/containers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the whitelist file at path into map (zeroed before first use) and, when fd >= 0,
 * writes a readable listing of it to fd while it loads: "---\n", "# API_VER: %u\n", the lists,
 * "...\n". With fd < 0 nothing is written. Once the file is open and its size known, the lists
 * of the file read before are dropped: the global list and the current script's list (set the
 * script name again to select its list from the new map). */
void zelt_read_whitelist_from_file2(typed_map *map, const char *path, int fd);

/* zelt_read_whitelist_from_file2 without a listing. */
void zelt_read_whitelist_from_file(typed_map *map, const char *path);

/* Empties and deinitialises map, zeroes its 32-byte record and forgets the global list. Does
 * nothing for NULL or an all-zero record. The whitelist buffer is kept. */
void zelt_free_rules_whitelist(typed_map *map);

/* Frees a heap whitelist buffer and returns to the static one; nothing when the static buffer
 * is in use. Every list of the file read last is gone afterwards (the global list and the
 * current script's list are dropped with it). */
void zelt_free_wl_buffer(void);

/* qsort comparison of two unsigned 32-bit identifiers (read unaligned) that sorts descending:
 * 1 when the first is smaller, -1 when it is larger, 0 when equal. */
int zelt_wl_item_comp(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_WHITELIST_H */
