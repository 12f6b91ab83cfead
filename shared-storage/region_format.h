// On-disk and in-memory format of a region arena. The arena is a file format: it is written to
// dump files and mapped back (see dumper.cc, mmap_dump.cc), so every record here is packed and
// its offsets are fixed. Fields are little-endian, pointers 8 bytes. Nothing in an arena is
// aligned: read and write fields only through these packed structs.
//
// arena_header, at offset 0 of every arena:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  alloc_alg        signed algorithm number, always 0
//        4     4  magic            12345 once initialised
//        8     8  arena_size       total size in bytes, this header included
//       16     8  rover            block header where the next search starts; NULL when fresh
//       24     8  pointer_table    numbered pointer table allocated from the arena, or NULL
//       32     8  bytes_requested  sum of the sizes of every allocation call, failed ones too
//       40     8  alloc_count      number of allocation calls, failed ones too
//       48     8  pointer_count    slots of the pointer table
//
// block_header, in front of every block; the payload follows at offset 11:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     2  'B','R'          marker
//        2     8  block_size       payload size in bytes
//       10     1  status           'U' in use, 'F' free
#ifndef ZELT_SHARED_STORAGE_REGION_FORMAT_H
#define ZELT_SHARED_STORAGE_REGION_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace zelt {

#pragma pack(push, 1)
struct arena_header {
  int32_t alloc_alg;
  int32_t magic;
  uint64_t arena_size;
  uint8_t *rover;
  uint8_t *pointer_table;
  uint64_t bytes_requested;
  uint64_t alloc_count;
  uint64_t pointer_count;
};

struct block_header {
  char marker[2];
  uint64_t block_size;
  char status;
};
#pragma pack(pop)

static_assert(sizeof(arena_header) == 56);
static_assert(offsetof(arena_header, alloc_alg) == 0);
static_assert(offsetof(arena_header, magic) == 4);
static_assert(offsetof(arena_header, arena_size) == 8);
static_assert(offsetof(arena_header, rover) == 16);
static_assert(offsetof(arena_header, pointer_table) == 24);
static_assert(offsetof(arena_header, bytes_requested) == 32);
static_assert(offsetof(arena_header, alloc_count) == 40);
static_assert(offsetof(arena_header, pointer_count) == 48);

static_assert(sizeof(block_header) == 11);
static_assert(offsetof(block_header, marker) == 0);
static_assert(offsetof(block_header, block_size) == 2);
static_assert(offsetof(block_header, status) == 10);

inline constexpr int32_t kArenaMagic = 12345;
inline constexpr uint64_t kArenaHeaderSize = sizeof(arena_header);
inline constexpr uint64_t kBlockHeaderSize = sizeof(block_header);
inline constexpr char kBlockUsed = 'U';
inline constexpr char kBlockFree = 'F';

inline arena_header *ArenaHeader(void *arena) { return static_cast<arena_header *>(arena); }
inline block_header *BlockHeader(void *h) { return static_cast<block_header *>(h); }

}  // namespace zelt

#endif  // ZELT_SHARED_STORAGE_REGION_FORMAT_H
