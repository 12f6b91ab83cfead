/*
 * Shared storage: the region allocator and the two file forms of an arena.
 *
 * An arena is one contiguous region the caller owns. All bookkeeping lives inside it: a 56-byte
 * header at offset 0 and an 11-byte header in front of every block. Nothing in an arena is
 * aligned. All multi-byte fields are little-endian; pointers are 8 bytes.
 */
#ifndef ZELT_STORAGE_H
#define ZELT_STORAGE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- region allocator ------------------------------------------------------------------- */

#define BRP_ARENA_MAGIC 12345
#define BRP_ARENA_HEADER_SIZE 56
#define BRP_BLOCK_HEADER_SIZE 11

/* Public operations: check that the arena is initialised (magic 12345, algorithm 0), then
 * forward to the algorithm's implementation. */
int brp_malloc_init2(void *arena, uint64_t size);
int brp_malloc_init3(void *arena, uint64_t size);
int brp_get_alloc_alg(void *arena);
void *brp_malloc(void *arena, uint64_t size);
void brp_free(void *arena, void *p);
void *brp_realloc(void *arena, void *p, uint64_t size);
void *brp_calloc(void *arena, int count, int elem_size);
void brp_free_null(void *arena, void *p);
void *brp_realloc_null(void *arena, void *p, uint64_t size);
/* Walks the blocks: NULL starts at the first block; after the last block the first comes back.
 * *out_header receives the block header address, or (void *)1 at an error. */
void *brp_get_next_region_info(void *arena, void *p, void **out_header);
void brp_return_allocation_picture(void *arena, char *buf, uint64_t len);
void brp_return_allocation_stdout(void *arena);
void *brp_get_next_elem(void *arena);
uint64_t brp_get_free(void *arena);
uint64_t brp_get_inuse(void *arena);
int brp_make_pointers_table(void *arena, uint64_t count);
void *brp_get_pointer_with_number(void *arena, uint64_t number);
void brp_set_pointer_to_number(void *arena, uint64_t number, void *ptr);
uint64_t brp_get_region_size(void *arena);

/* Without the initialisation check. */
uint64_t brp_summary_allocation_size(void *arena);
char *brp_strdup(void *arena, const char *s);
char *brp_strndup(void *arena, const char *s, size_t max_len);
void *brp_dup(void *arena, const void *bytes, size_t len);

/* Algorithm 0. */
int brp_malloc_init_1(void *arena, uint64_t size, int alg);
void *brp_malloc_internal(void *arena, uint64_t size);
void *brp_malloc_1(void *arena, uint64_t size);
void brp_free_1(void *arena, void *p);
void *brp_realloc_1(void *arena, void *p, uint64_t size);
void *brp_calloc_1(void *arena, int count, int elem_size);
void brp_free_null_1(void *arena, void *p);
void *brp_realloc_null_1(void *arena, void *p, uint64_t size);
void *brp_get_next_region_info_1(void *arena, void *p, void **out_header);
void brp_return_allocation_picture_1(void *arena, char *buf, uint64_t len);
void brp_return_allocation_stdout_1(void *arena);
void *brp_get_next_elem_1(void *arena);
uint64_t brp_get_free_1(void *arena);
uint64_t brp_get_inuse_1(void *arena);
int brp_make_pointers_table_1(void *arena, uint64_t count);
void *brp_get_pointer_with_number_1(void *arena, uint64_t number);
void brp_set_pointer_to_number_1(void *arena, uint64_t number, void *ptr);
uint64_t brp_get_region_size_1(void *arena);

/* ---- arena dump file -------------------------------------------------------------------- */

/* The one-byte scrambling key shared by every writer and reader of arena dump files and by the
 * mapped-file converter. */
#define ZELT_DUMP_KEY 0x5C

#define BRP_DUMP_TAG 28
#define BRP_DUMP_HEADER_SIZE 21
#define BRP_RELOCATION_ENTRY_SIZE 16
/* data_size is below 2^31 in every valid dump file. */
#define BRP_DUMP_MAX_DATA_SIZE 0x7FFFFFFFull

/*
 * Arena dump file, all fields little-endian, nothing aligned:
 *
 *   OFFSET            SIZE              DESCRIPTION
 *   0                 21                dump_header
 *   21                16 * reloc_count  relocation_entry records, in increasing order of pos
 *   21 + 16 * count   data_size         the arena bytes, scrambled
 */
struct __attribute__((packed)) dump_header {
  uint8_t tag;          /* 28 */
  uint64_t data_size;   /* arena bytes stored (the arena's arena_size); never 0 */
  uint32_t crc;         /* CRC-32 of the arena as it was in memory; never 0 */
  uint64_t reloc_count; /* number of relocation entries */
};

/* One 8-byte pointer field of the arena that points into the arena. */
struct __attribute__((packed)) relocation_entry {
  uint64_t pos;    /* arena offset of the pointer field */
  uint64_t target; /* arena offset it points to (pointer value minus arena start) */
};

/* Writes `arena` as a dump file; `twin` holds the same database built at another address and
 * tells the pointers apart (NULL: no pointers are listed). The low byte of `key` is the
 * scrambling key. 0 written (or nothing to write: uninitialised arena), -1 the file cannot be
 * created. The arena is consumed: on return only its first two bytes hold their old values. */
int brp_dump_area(void *arena, void *twin, const char *path, int key);
/* A new heap buffer holding the restored arena (release with free), or NULL. The file is
 * untrusted: every refusal returns NULL with nothing allocated or open. Besides the format
 * checks, the relocation entries must follow each other and agree with the checksummed data,
 * and the restored bytes must begin with an arena header that describes them. */
void *brp_restore_dump(const char *path, int key);
int stat_wrap(const char *path, struct stat *st);

/* ---- mapped dump file ------------------------------------------------------------------- */

#define BRP_MMAP_DUMP_TAG 28
#define BRP_MMAP_DUMP_HEADER_SIZE 32

/*
 * Mapped dump file, little-endian:
 *
 *   OFFSET  SIZE       DESCRIPTION
 *   0       32         mmapdumpfile header
 *   32      data_size  the arena, unscrambled, pointers absolute for an arena at mmap_ptr + 32
 */
struct __attribute__((packed)) mmapdumpfile {
  uint32_t tag;         /* 28; written last by the converter, 0 while it works or after it failed */
  uint32_t reserved;    /* not written by the converter, not read */
  uint64_t mmap_ptr;    /* address of the mapping the file was made in; never 0 */
  uint64_t header_size; /* 32 */
  uint64_t data_size;   /* arena size in bytes */
};

#ifdef __cplusplus
#define ZELT_STORAGE_STATIC_ASSERT_ static_assert
#else
#define ZELT_STORAGE_STATIC_ASSERT_ _Static_assert
#endif
ZELT_STORAGE_STATIC_ASSERT_(sizeof(struct dump_header) == 21, "dump_header is 21 bytes");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct dump_header, tag) == 0, "dump_header.tag");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct dump_header, data_size) == 1, "dump_header.data_size");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct dump_header, crc) == 9, "dump_header.crc");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct dump_header, reloc_count) == 13,
                            "dump_header.reloc_count");
ZELT_STORAGE_STATIC_ASSERT_(sizeof(struct relocation_entry) == 16, "relocation_entry is 16 bytes");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct relocation_entry, pos) == 0, "relocation_entry.pos");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct relocation_entry, target) == 8,
                            "relocation_entry.target");
ZELT_STORAGE_STATIC_ASSERT_(sizeof(struct mmapdumpfile) == 32, "mmapdumpfile is 32 bytes");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct mmapdumpfile, tag) == 0, "mmapdumpfile.tag");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct mmapdumpfile, mmap_ptr) == 8, "mmapdumpfile.mmap_ptr");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct mmapdumpfile, header_size) == 16,
                            "mmapdumpfile.header_size");
ZELT_STORAGE_STATIC_ASSERT_(offsetof(struct mmapdumpfile, data_size) == 24,
                            "mmapdumpfile.data_size");
#undef ZELT_STORAGE_STATIC_ASSERT_

typedef void (*brp_release_fn)(void *arena);

/* Converts an arena dump file into a mapped dump file. 0 written, -1 failed. A conversion that
 * fails leaves an output file whose tag is 0, which the loader refuses. */
int brp_create_mmap_dump(const char *dump_path, const char *mmap_path);
/* Maps the file at its recorded address; the arena, or NULL. On success *release is set to
 * mmapdumpfile_free, to be called once with the arena. Refuses (NULL) a file shorter than
 * header_size + data_size, a header_size other than 32 and a data_size of 0, without mapping,
 * and unmaps again an arena whose own header disagrees with the mapping (magic, arena_size,
 * and the rover and pointer table, which must lie in it). */
void *brp_restore_mmap_dump(const char *path, brp_release_fn *release);
void mmapdumpfile_free(void *arena);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_STORAGE_H */
