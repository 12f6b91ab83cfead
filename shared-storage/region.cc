// Region allocator: carves blocks out of one caller-provided arena. All bookkeeping lives in the
// arena (see region_format.h), so an arena can be written to a file and brought back whole.
//
// Blocks tile the arena from offset 56 in address order. Allocation is next-fit from `rover`
// with lazy coalescing: release only marks a block free; free neighbours are joined by a later
// allocation that needs the room. Filling an arena one record after another (building a
// database) therefore costs constant time per allocation.

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared-storage/region_format.h"
#include "zelt/storage.h"

namespace zelt {
namespace {

// ---------------------------------------------------------------------------------------------
// Block walking
// ---------------------------------------------------------------------------------------------

uint8_t *Base(void *arena) { return static_cast<uint8_t *>(arena); }
uint8_t *FirstHeader(void *arena) { return Base(arena) + kArenaHeaderSize; }

bool HasMarker(const uint8_t *h) { return h[0] == 'B' && h[1] == 'R'; }

// The first block exists when the arena has room for its header and the header is marked.
bool FirstExists(void *arena) {
  return ArenaHeader(arena)->arena_size > kArenaHeaderSize + kBlockHeaderSize &&
         HasMarker(FirstHeader(arena));
}

// The one test every walk uses: the would-be header n after h lies inside the arena, at least
// 12 bytes remain from n to the arena end, and n is marked. Computed on offsets so that a
// damaged block size cannot overflow a pointer.
uint8_t *NextHeader(void *arena, uint8_t *h) {
  const uint64_t arena_size = ArenaHeader(arena)->arena_size;
  const uint64_t block_size = BlockHeader(h)->block_size;
  const uint64_t h_off = static_cast<uint64_t>(h - Base(arena));
  if (block_size >= arena_size || h_off >= arena_size) return nullptr;
  const uint64_t n_off = h_off + kBlockHeaderSize + block_size;
  if (n_off >= arena_size || arena_size - n_off <= kBlockHeaderSize) return nullptr;
  uint8_t *n = Base(arena) + n_off;
  return HasMarker(n) ? n : nullptr;
}

// The block after h, wrapping to the first block after the last.
uint8_t *NextOrFirst(void *arena, uint8_t *h) {
  uint8_t *n = NextHeader(arena, h);
  return n != nullptr ? n : FirstHeader(arena);
}

void WriteBlock(uint8_t *h, uint64_t size, char status) {
  block_header *b = BlockHeader(h);
  b->marker[0] = 'B';
  b->marker[1] = 'R';
  b->block_size = size;
  b->status = status;
}

// Where a payload address lies relative to the blocks, as release and its variants check it.
enum class PayloadCheck { kOk, kBeforeFirst, kGarbage, kFreed };

// h < first block is reported but not fatal by itself ("corrupted, out of storage"); the marker
// and status checks follow it.
bool BeforeFirst(void *arena, const void *p) {
  return reinterpret_cast<uintptr_t>(p) <
         reinterpret_cast<uintptr_t>(FirstHeader(arena)) + kBlockHeaderSize;
}

PayloadCheck MarkerAndStatus(const void *p) {
  const uint8_t *h = static_cast<const uint8_t *>(p) - kBlockHeaderSize;
  if (!HasMarker(h)) return PayloadCheck::kGarbage;
  if (BlockHeader(const_cast<uint8_t *>(h))->status == kBlockFree) return PayloadCheck::kFreed;
  return PayloadCheck::kOk;
}

// Runs the release checks with their messages. Returns false when the operation must stop.
bool CheckPayload(void *arena, void *p) {
  if (BeforeFirst(arena, p)) std::fprintf(stderr, "%p corrupted, out of storage\n", p);
  switch (MarkerAndStatus(p)) {
    case PayloadCheck::kGarbage:
      std::fprintf(stderr, "%p is garbage\n", p);
      return false;
    case PayloadCheck::kFreed:
      std::fprintf(stderr, "%p is freed earlier\n", p);
      return false;
    default:
      return true;
  }
}

// As CheckPayload, but every finding is fatal: the strict zeroing variants abort.
void CheckPayloadOrAbort(void *arena, void *p) {
  if (BeforeFirst(arena, p)) {
    std::fprintf(stderr, "%p corrupted, out of storage\n", p);
    std::abort();
  }
  switch (MarkerAndStatus(p)) {
    case PayloadCheck::kGarbage:
      std::fprintf(stderr, "%p is garbage\n", p);
      std::abort();
    case PayloadCheck::kFreed:
      std::fprintf(stderr, "%p is freed earlier\n", p);
      std::abort();
    default:
      break;
  }
}

uint64_t PayloadSize(void *p) {
  return BlockHeader(static_cast<uint8_t *>(p) - kBlockHeaderSize)->block_size;
}

// ---------------------------------------------------------------------------------------------
// Allocation
// ---------------------------------------------------------------------------------------------

// First allocation of a fresh arena: one used block at offset 56, the rest one free block when
// more than a block header remains, else a tail of 1 to 11 bytes that belongs to no block.
void *AllocateFresh(void *arena, uint64_t s) {
  arena_header *a = ArenaHeader(arena);
  if (a->arena_size < kArenaHeaderSize + kBlockHeaderSize) return nullptr;
  const uint64_t room = a->arena_size - kArenaHeaderSize - kBlockHeaderSize;
  if (s > room) return nullptr;
  uint8_t *first = FirstHeader(arena);
  WriteBlock(first, s, kBlockUsed);
  a->rover = first;
  const uint64_t rem = room - s;
  if (rem > kBlockHeaderSize) {
    uint8_t *rest = first + kBlockHeaderSize + s;
    WriteBlock(rest, rem - kBlockHeaderSize, kBlockFree);
    a->rover = rest;
  }
  return first + kBlockHeaderSize;
}

// b is free and at least s bytes: split off the remainder when it can hold a header and at
// least one byte, else take b whole with its larger size.
void *Take(void *arena, uint8_t *b, uint64_t s) {
  block_header *bh = BlockHeader(b);
  if (bh->block_size - s > kBlockHeaderSize) {
    const uint64_t rest_size = bh->block_size - s - kBlockHeaderSize;
    bh->block_size = s;
    WriteBlock(b + kBlockHeaderSize + s, rest_size, kBlockFree);
  }
  bh->status = kBlockUsed;
  ArenaHeader(arena)->rover = NextOrFirst(arena, b);
  return b + kBlockHeaderSize;
}

// Free b absorbs every free block that directly follows it. Sets *absorbed_stop when the stop
// marker was among them; keeps `rover` on a live block.
void Coalesce(void *arena, uint8_t *b, const uint8_t *stop, bool *absorbed_stop) {
  arena_header *a = ArenaHeader(arena);
  block_header *bh = BlockHeader(b);
  for (uint8_t *n = NextHeader(arena, b); n != nullptr && BlockHeader(n)->status == kBlockFree;
       n = NextHeader(arena, b)) {
    if (n == stop) *absorbed_stop = true;
    if (n == a->rover) a->rover = b;
    bh->block_size += BlockHeader(n)->block_size + kBlockHeaderSize;
  }
}

}  // namespace
}  // namespace zelt

using namespace zelt;

// ---------------------------------------------------------------------------------------------
// Algorithm 0
// ---------------------------------------------------------------------------------------------

extern "C" int brp_malloc_init_1(void *arena, uint64_t size, int alg) {
  if (size <= kArenaHeaderSize + kBlockHeaderSize) return -1;
  arena_header *a = ArenaHeader(arena);
  if (a->magic == kArenaMagic) return 0;
  std::memset(arena, 0, size);
  a->arena_size = size;
  a->alloc_alg = alg;
  a->magic = kArenaMagic;
  return 0;
}

// Next-fit search from `rover`. The block the search started from is the stop marker: reaching
// it again means no block can hold s bytes. The marker moves only when coalescing absorbs it
// (the absorbing block takes its place), so a failing search ends after one lap however many
// too-small free blocks it meets. Joins made on the way are kept.
extern "C" void *brp_malloc_internal(void *arena, uint64_t s) {
  arena_header *a = ArenaHeader(arena);
  a->bytes_requested += s;
  a->alloc_count += 1;
  if (a->rover == nullptr) return AllocateFresh(arena, s);

  uint8_t *start = nullptr;
  if (HasMarker(a->rover)) {
    start = a->rover;
  } else if (FirstExists(arena)) {
    start = FirstHeader(arena);
  } else {
    return nullptr;
  }

  uint8_t *stop = start;
  uint8_t *b = start;
  do {
    block_header *bh = BlockHeader(b);
    if (bh->status == kBlockFree) {
      if (bh->block_size >= s) return Take(arena, b, s);
      bool absorbed_stop = false;
      Coalesce(arena, b, stop, &absorbed_stop);
      if (bh->block_size >= s) return Take(arena, b, s);
      if (absorbed_stop) stop = b;
    }
    b = NextOrFirst(arena, b);
  } while (b != stop);
  return nullptr;
}

extern "C" void *brp_malloc_1(void *arena, uint64_t size) {
  return brp_malloc_internal(arena, size);
}

extern "C" void brp_free_1(void *arena, void *p) {
  if (p == nullptr) return;
  if (!CheckPayload(arena, p)) return;
  BlockHeader(static_cast<uint8_t *>(p) - kBlockHeaderSize)->status = kBlockFree;
}

extern "C" void *brp_realloc_1(void *arena, void *p, uint64_t size) {
  if (p == nullptr) return brp_malloc_1(arena, size);
  if (!CheckPayload(arena, p)) return nullptr;
  void *q = brp_malloc_1(arena, size);
  if (q == nullptr) return nullptr;
  const uint64_t old_size = PayloadSize(p);
  std::memcpy(q, p, old_size < size ? old_size : size);
  brp_free_1(arena, p);
  return q;
}

extern "C" void *brp_calloc_1(void *arena, int count, int elem_size) {
  const int64_t product = static_cast<int64_t>(count) * elem_size;
  if (product < 0 || product > INT32_MAX) return nullptr;
  void *p = brp_malloc_1(arena, static_cast<uint64_t>(product));
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(product));
  return p;
}

extern "C" void brp_free_null_1(void *arena, void *p) {
  if (p == nullptr) return;
  CheckPayloadOrAbort(arena, p);
  std::memset(p, 0, PayloadSize(p));
  BlockHeader(static_cast<uint8_t *>(p) - kBlockHeaderSize)->status = kBlockFree;
}

// The new size is a signed 32-bit count: larger values are cut to 32 bits, negative ones fail
// before anything is allocated.
extern "C" void *brp_realloc_null_1(void *arena, void *p, uint64_t size) {
  const int32_t count = static_cast<int32_t>(size);
  if (count < 0) return nullptr;
  const uint64_t s = static_cast<uint64_t>(count);
  if (p == nullptr) {
    void *q = brp_malloc_1(arena, s);
    if (q != nullptr) std::memset(q, 0, s);
    return q;
  }
  if (!CheckPayload(arena, p)) return nullptr;
  void *q = brp_malloc_1(arena, s);
  if (q == nullptr) return nullptr;
  std::memset(q, 0, s);
  const uint64_t old_size = PayloadSize(p);
  std::memcpy(q, p, old_size < s ? old_size : s);
  brp_free_null_1(arena, p);
  return q;
}

extern "C" void *brp_get_next_region_info_1(void *arena, void *p, void **out_header) {
  uint8_t *next = nullptr;
  if (p == nullptr) {
    if (FirstExists(arena)) next = FirstHeader(arena);
  } else if (!BeforeFirst(arena, p) && HasMarker(static_cast<uint8_t *>(p) - kBlockHeaderSize)) {
    next = NextOrFirst(arena, static_cast<uint8_t *>(p) - kBlockHeaderSize);
  }
  if (next == nullptr) {
    *out_header = reinterpret_cast<void *>(uintptr_t{1});
    return nullptr;
  }
  *out_header = next;
  return next + kBlockHeaderSize;
}

// One status letter per block in address order, at most len - 2 letters and at least one, then
// a NUL. A buffer shorter than 2 bytes gets only what fits of that NUL.
extern "C" void brp_return_allocation_picture_1(void *arena, char *buf, uint64_t len) {
  if (!FirstExists(arena)) {
    std::puts("Incorrect data");
    return;
  }
  if (len < 2) {
    if (len == 1) buf[0] = '\0';
    return;
  }
  const uint64_t max_letters = len > 3 ? len - 2 : 1;
  uint64_t written = 0;
  uint8_t *first = FirstHeader(arena);
  for (uint8_t *h = first; h != nullptr && written < max_letters;) {
    buf[written++] = BlockHeader(h)->status;
    h = NextHeader(arena, h);
    if (h == first) break;
  }
  buf[written] = '\0';
}

extern "C" void brp_return_allocation_stdout_1(void *arena) {
  if (!FirstExists(arena)) {
    std::puts("Incorrect data");
    return;
  }
  int i = 1;
  uint64_t total = 0;
  uint64_t dirty = kArenaHeaderSize;
  for (uint8_t *h = FirstHeader(arena); h != nullptr; h = NextHeader(arena, h), ++i) {
    const block_header *b = BlockHeader(h);
    std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", i, b->status,
                static_cast<unsigned long>(b->block_size),
                static_cast<unsigned long>(kArenaHeaderSize),
                static_cast<unsigned long>(kBlockHeaderSize));
    total += b->block_size;
    dirty += b->block_size + kBlockHeaderSize;
  }
  std::printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(total),
              static_cast<unsigned long>(dirty));
}

extern "C" void *brp_get_next_elem_1(void *arena) { return ArenaHeader(arena)->rover; }

namespace {
uint64_t SumOfStatus(void *arena, char status) {
  if (!FirstExists(arena)) return 0;
  uint64_t sum = 0;
  for (uint8_t *h = FirstHeader(arena); h != nullptr; h = NextHeader(arena, h)) {
    if (BlockHeader(h)->status == status) sum += BlockHeader(h)->block_size;
  }
  return sum;
}
}  // namespace

extern "C" uint64_t brp_get_free_1(void *arena) { return SumOfStatus(arena, kBlockFree); }
extern "C" uint64_t brp_get_inuse_1(void *arena) { return SumOfStatus(arena, kBlockUsed); }

extern "C" int brp_make_pointers_table_1(void *arena, uint64_t count) {
  arena_header *a = ArenaHeader(arena);
  if (a->pointer_table != nullptr) return 0;
  if (count >= (uint64_t{1} << 31) / 8) {
    a->pointer_table = nullptr;
    return 1;
  }
  const uint64_t bytes = count * 8;
  void *table = brp_malloc_1(arena, bytes);
  if (table == nullptr) {
    a->pointer_table = nullptr;
    return 1;
  }
  std::memset(table, 0, bytes);
  a->pointer_table = static_cast<uint8_t *>(table);
  a->pointer_count = count;
  return 0;
}

extern "C" void *brp_get_pointer_with_number_1(void *arena, uint64_t number) {
  const arena_header *a = ArenaHeader(arena);
  if (a->pointer_table == nullptr || number >= a->pointer_count) return nullptr;
  void *v;
  std::memcpy(&v, a->pointer_table + number * 8, sizeof v);
  return v;
}

extern "C" void brp_set_pointer_to_number_1(void *arena, uint64_t number, void *ptr) {
  const arena_header *a = ArenaHeader(arena);
  if (a->pointer_table == nullptr || number >= a->pointer_count) return;
  std::memcpy(a->pointer_table + number * 8, &ptr, sizeof ptr);
}

extern "C" uint64_t brp_get_region_size_1(void *arena) {
  const arena_header *a = ArenaHeader(arena);
  return a->magic == kArenaMagic ? a->arena_size : 0;
}

// ---------------------------------------------------------------------------------------------
// Public operations: check the arena, then forward to its algorithm
// ---------------------------------------------------------------------------------------------

namespace {
// True when the arena is initialised with algorithm 0; otherwise writes "<name> was used without
// init of array" to standard error.
bool Ready(void *arena, const char *name) {
  if (arena != nullptr) {
    const arena_header *a = ArenaHeader(arena);
    if (a->magic == kArenaMagic && a->alloc_alg == 0) return true;
  }
  std::fprintf(stderr, "%s was used without init of array\n", name);
  return false;
}
}  // namespace

extern "C" int brp_malloc_init2(void *arena, uint64_t size) {
  return brp_malloc_init_1(arena, size, 0);
}
extern "C" int brp_malloc_init3(void *arena, uint64_t size) {
  return brp_malloc_init_1(arena, size, 0);
}

extern "C" int brp_get_alloc_alg(void *arena) {
  const arena_header *a = ArenaHeader(arena);
  return a->magic == kArenaMagic ? a->alloc_alg : -1;
}

extern "C" void *brp_malloc(void *arena, uint64_t size) {
  return Ready(arena, "malloc") ? brp_malloc_1(arena, size) : nullptr;
}
extern "C" void brp_free(void *arena, void *p) {
  if (Ready(arena, "free")) brp_free_1(arena, p);
}
extern "C" void *brp_realloc(void *arena, void *p, uint64_t size) {
  return Ready(arena, "realloc") ? brp_realloc_1(arena, p, size) : nullptr;
}
extern "C" void *brp_calloc(void *arena, int count, int elem_size) {
  return Ready(arena, "calloc") ? brp_calloc_1(arena, count, elem_size) : nullptr;
}
extern "C" void brp_free_null(void *arena, void *p) {
  if (Ready(arena, "free_null")) brp_free_null_1(arena, p);
}
extern "C" void *brp_realloc_null(void *arena, void *p, uint64_t size) {
  return Ready(arena, "realloc_null") ? brp_realloc_null_1(arena, p, size) : nullptr;
}
extern "C" void *brp_get_next_region_info(void *arena, void *p, void **out_header) {
  if (!Ready(arena, "brp_get_next_region_info")) return nullptr;
  return brp_get_next_region_info_1(arena, p, out_header);
}
extern "C" void brp_return_allocation_picture(void *arena, char *buf, uint64_t len) {
  if (Ready(arena, "brp_return_allocation_picture")) {
    brp_return_allocation_picture_1(arena, buf, len);
  }
}
extern "C" void brp_return_allocation_stdout(void *arena) {
  if (Ready(arena, "brp_return_allocation_stdout")) brp_return_allocation_stdout_1(arena);
}
extern "C" void *brp_get_next_elem(void *arena) {
  return Ready(arena, "brp_get_next_elem") ? brp_get_next_elem_1(arena) : nullptr;
}
extern "C" uint64_t brp_get_free(void *arena) {
  return Ready(arena, "brp_get_free") ? brp_get_free_1(arena) : 0;
}
extern "C" uint64_t brp_get_inuse(void *arena) {
  return Ready(arena, "brp_get_inuse") ? brp_get_inuse_1(arena) : 0;
}
extern "C" int brp_make_pointers_table(void *arena, uint64_t count) {
  return Ready(arena, "brp_make_pointers_table") ? brp_make_pointers_table_1(arena, count) : 1;
}
extern "C" void *brp_get_pointer_with_number(void *arena, uint64_t number) {
  if (!Ready(arena, "brp_get_pointer_with_number")) return nullptr;
  return brp_get_pointer_with_number_1(arena, number);
}
extern "C" void brp_set_pointer_to_number(void *arena, uint64_t number, void *ptr) {
  if (Ready(arena, "brp_set_pointer_to_number")) brp_set_pointer_to_number_1(arena, number, ptr);
}
extern "C" uint64_t brp_get_region_size(void *arena) {
  return Ready(arena, "brp_get_region_size") ? brp_get_region_size_1(arena) : 0;
}

// ---------------------------------------------------------------------------------------------
// Size helper and copies (no initialisation check of their own)
// ---------------------------------------------------------------------------------------------

// The arena size that would hold every allocation asked so far with its header, one more block
// header and the arena header.
extern "C" uint64_t brp_summary_allocation_size(void *arena) {
  const arena_header *a = ArenaHeader(arena);
  return (a->alloc_count + 1) * kBlockHeaderSize + a->bytes_requested + kArenaHeaderSize;
}

extern "C" char *brp_strdup(void *arena, const char *s) {
  const size_t len = std::strlen(s);
  if (len >= INT32_MAX) return nullptr;
  char *copy = static_cast<char *>(brp_calloc(arena, static_cast<int>(len + 1), 1));
  if (copy != nullptr) std::memcpy(copy, s, len + 1);
  return copy;
}

extern "C" char *brp_strndup(void *arena, const char *s, size_t max_len) {
  const size_t len = strnlen(s, max_len);
  if (len >= INT32_MAX) return nullptr;
  char *copy = static_cast<char *>(brp_calloc(arena, static_cast<int>(len + 1), 1));
  if (copy != nullptr) std::memcpy(copy, s, len);
  return copy;
}

extern "C" void *brp_dup(void *arena, const void *bytes, size_t len) {
  if (len > INT32_MAX) return nullptr;
  void *copy = brp_calloc(arena, static_cast<int>(len), 1);
  if (copy != nullptr && len > 0) std::memcpy(copy, bytes, len);
  return copy;
}
