// The bounds of a loaded legacy arena, for the walks the loaders make over its linked records.
//
// A loaded arena's header agrees with the bytes it holds (shared-storage/arena_check.h), but
// the records are only what the file says: a mapped file has no checksum, and a crafted file
// can carry any bytes. So every load-time walk checks that each record lies whole inside the
// arena before it reads it, and stops a list after as many records as the arena can hold (each
// record is a block: its own bytes and an 11-byte block header), which ends a list that loops.
#ifndef ZELT_DATABASE_ARENA_SPAN_H
#define ZELT_DATABASE_ARENA_SPAN_H

#include <cstdint>

#include "zelt/storage.h"

namespace zelt {

struct ArenaSpan {
  uintptr_t start;
  uint64_t size;

  // The bytes of an arena that passed the loaders' header checks (arena_size is its size).
  static ArenaSpan Of(const void *arena) {
    return ArenaSpan{reinterpret_cast<uintptr_t>(arena), brp_get_region_size(const_cast<void *>(arena))};
  }

  // True when the `len` bytes at p lie inside the arena.
  bool Holds(const void *p, uint64_t len) const {
    const uintptr_t q = reinterpret_cast<uintptr_t>(p);
    return q >= start && q - start <= size && size - (q - start) >= len;
  }

  // The most records of `record_size` bytes that fit in the arena as blocks.
  uint64_t MaxRecords(uint64_t record_size) const {
    return size / (record_size + BRP_BLOCK_HEADER_SIZE);
  }
};

// Visits each record of a list linked through `next` (a function of a record giving the next
// one), first to last, while `visit` returns true. False when a record does not lie whole in the
// arena, when the list is longer than the arena can hold, or when `visit` refused a record.
// With `steps`, each record visited also takes one of the caller's steps (false once none is
// left), so that lists reached through many links cost no more than the caller allows.
template <typename T, typename Next, typename Visit>
bool WalkList(const ArenaSpan &arena, const T *first, Next next, Visit visit,
              uint64_t *steps = nullptr) {
  uint64_t left = arena.MaxRecords(sizeof(T));
  for (const T *r = first; r != nullptr; r = next(r)) {
    if (left == 0 || !arena.Holds(r, sizeof(T))) return false;
    --left;
    if (steps != nullptr) {
      if (*steps == 0) return false;
      --*steps;
    }
    if (!visit(r)) return false;
  }
  return true;
}

}  // namespace zelt

#endif  // ZELT_DATABASE_ARENA_SPAN_H
