// The reverse ordered set's internal interface: the load-time check of a set stored in a
// database, next to the code that searches it in place.
#ifndef ZELT_CONTAINERS_REV_ORDERED_SET_INTERNAL_H
#define ZELT_CONTAINERS_REV_ORDERED_SET_INTERNAL_H

#include <cstdint>

#include "containers/stored_bounds.h"
#include "zelt/containers.h"

namespace zelt {

// True when every search of the stored set reads only inside `bounds`: a set with texts has
// rev_count <= rev_capacity, an item array of rev_capacity slots inside, and each of its first
// rev_count texts ends with a NUL inside. Each text checked costs one of the *steps; false once
// they run out. The record itself is the caller's to check. Order is not checked: an unsorted
// set only misses texts.
bool SetFitsIn(const rev_ordered_set *set, const StoredBounds &bounds, uint64_t *steps);

}  // namespace zelt

#endif  // ZELT_CONTAINERS_REV_ORDERED_SET_INTERNAL_H
