// The checks a loader makes on an arena it did not build before it reads through the arena's
// header: a restored dump (dumper.cc) or a mapped dump (mmap_dump.cc) of `size` bytes, and the
// lookups of slot 0 that find a database's root.
//
// The header is the arena's own record of itself. In an arena the allocator built, it agrees
// with the memory it sits in: the magic is set, arena_size is the number of bytes held, and the
// two addresses it keeps (rover, the block header where the next search starts, and
// pointer_table) are NULL or designate a block of this arena. A restored dump holds them as the
// file relocates them: a dump written without a twin lists no pointer, and its rover keeps the
// dumped arena's address, which no reader of the database follows. A mapped file is relocated
// for its recorded address, so there both addresses must agree: a file moved to another free
// address is refused.
#ifndef ZELT_SHARED_STORAGE_ARENA_CHECK_H
#define ZELT_SHARED_STORAGE_ARENA_CHECK_H

#include <cstdint>

namespace zelt {

// The first disagreement found, in the order the checks are made.
enum class ArenaFault {
  kNone,
  kTooSmall,      // fewer bytes than the 56-byte arena header
  kMagic,         // magic other than 12345
  kSize,          // arena_size differs from the bytes held
  kRover,         // rover neither NULL nor a block header inside the arena
  kPointerTable,  // pointer_table neither NULL nor a block payload holding pointer_count slots
};

// The header's magic and size against the `size` bytes at arena (kTooSmall to kSize).
ArenaFault CheckArenaHeader(const uint8_t *arena, uint64_t size);

// Both checks above, then rover and pointer_table (kRover, kPointerTable).
ArenaFault CheckArenaAddresses(const uint8_t *arena, uint64_t size);

// brp_get_pointer_with_number(arena, number) for an arena that passed CheckArenaHeader, when
// its pointer table lies inside it as a block holding every slot; NULL otherwise.
void *ArenaPointerWithNumber(void *arena, uint64_t number);

}  // namespace zelt

#endif  // ZELT_SHARED_STORAGE_ARENA_CHECK_H
