// The bytes a stored container was found in, for the load-time checks of containers that a
// database holds and the run-time code then uses in place (containers/map_internal.h,
// containers/rev_ordered_set_internal.h).
//
// A stored container is only what its file says. Its checks confirm that every record a lookup,
// a walk or a search can reach lies whole in [lo, hi) and that every text it compares ends with
// a NUL inside, and they stop after a number of steps the caller grants, so that a table that
// loops, or many records sharing one large table, cost no more than the caller allows.
#ifndef ZELT_CONTAINERS_STORED_BOUNDS_H
#define ZELT_CONTAINERS_STORED_BOUNDS_H

#include <cstdint>
#include <cstring>

namespace zelt {

struct StoredBounds {
  const unsigned char *lo;
  const unsigned char *hi;        // one past the last byte
  const unsigned char *last_nul;  // the last NUL byte in [lo, hi), or NULL when there is none

  // The bounds of the `size` bytes at p. Finds the last NUL from the end: the tail of an arena
  // is free space, so this reads a few bytes in practice and each byte once at worst.
  static StoredBounds Of(const void *p, uint64_t size) {
    const auto *lo = static_cast<const unsigned char *>(p);
    const void *nul = size == 0 ? nullptr : memrchr(lo, 0, size);
    return StoredBounds{lo, lo + size, static_cast<const unsigned char *>(nul)};
  }

  // True when the `len` bytes at p lie inside.
  bool Holds(const void *p, uint64_t len) const {
    const uintptr_t q = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = reinterpret_cast<uintptr_t>(lo);
    const uintptr_t end = reinterpret_cast<uintptr_t>(hi);
    return q >= start && q <= end && end - q >= len;
  }

  // True when the text at p starts inside and its NUL lies inside: a NUL follows p before the
  // end exactly when p is not past the last NUL. Costs no scan of the text.
  bool HoldsText(const void *p) const {
    const uintptr_t q = reinterpret_cast<uintptr_t>(p);
    return last_nul != nullptr && q >= reinterpret_cast<uintptr_t>(lo) &&
           q <= reinterpret_cast<uintptr_t>(last_nul);
  }
};

// Takes one step from the caller's allowance; false when none is left.
inline bool TakeStep(uint64_t *steps) {
  if (*steps == 0) return false;
  --*steps;
  return true;
}

}  // namespace zelt

#endif  // ZELT_CONTAINERS_STORED_BOUNDS_H
