// The allocator parameter of the containers: a container stored in a database is laid out by the
// same code as one on the heap, only its memory comes from an arena.
#ifndef ZELT_CONTAINERS_ALLOCATOR_H
#define ZELT_CONTAINERS_ALLOCATOR_H

#include <cstdint>

namespace zelt {

// Where a container's memory lives (a map's entries and bucket array, a reverse ordered set's
// items and texts): `region` is an initialised arena, or NULL for the general heap (malloc,
// realloc, free). One container uses one allocator for its whole life.
struct map_allocator {
  void *region;

  void *Allocate(uint64_t size) const;
  // realloc semantics: NULL `p` allocates; on failure NULL and `p` is left as it was.
  void *Reallocate(void *p, uint64_t size) const;
  void Release(void *p) const;
};

inline constexpr map_allocator kHeapAllocator{nullptr};
inline constexpr map_allocator RegionAllocator(void *region) { return map_allocator{region}; }

}  // namespace zelt

#endif  // ZELT_CONTAINERS_ALLOCATOR_H
