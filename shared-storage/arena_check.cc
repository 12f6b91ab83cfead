#include "shared-storage/arena_check.h"

#include <cstring>

#include "shared-storage/region_format.h"
#include "zelt/storage.h"

namespace zelt {
namespace {

arena_header HeaderOf(const uint8_t *arena) {
  arena_header h;
  std::memcpy(&h, arena, sizeof h);
  return h;
}

// The offset of p from the arena start when p lies inside [start, start + size), else size.
uint64_t OffsetIn(const uint8_t *start, uint64_t size, const uint8_t *p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(start);
  const uintptr_t q = reinterpret_cast<uintptr_t>(p);
  return q >= a && q - a < size ? q - a : size;
}

// A block header whose 11 bytes lie in the arena past its header, with the 'B','R' marker.
bool IsBlockHeaderAt(const uint8_t *arena, uint64_t size, uint64_t at) {
  return at >= kArenaHeaderSize && at < size && size - at >= kBlockHeaderSize &&
         arena[at] == 'B' && arena[at + 1] == 'R';
}

bool RoverAgrees(const uint8_t *arena, uint64_t size, const uint8_t *rover) {
  return rover == nullptr || IsBlockHeaderAt(arena, size, OffsetIn(arena, size, rover));
}

// The table is a payload: its block header is in front of it and holds every slot, and the
// slots lie in the arena.
bool PointerTableAgrees(const uint8_t *arena, uint64_t size, const uint8_t *table,
                        uint64_t count) {
  if (table == nullptr) return true;
  const uint64_t at = OffsetIn(arena, size, table);
  if (at < kArenaHeaderSize + kBlockHeaderSize || at >= size) return false;
  if (!IsBlockHeaderAt(arena, size, at - kBlockHeaderSize)) return false;
  block_header block;
  std::memcpy(&block, arena + at - kBlockHeaderSize, sizeof block);
  return count <= (size - at) / 8 && count * 8 <= block.block_size;
}

}  // namespace

ArenaFault CheckArenaHeader(const uint8_t *arena, uint64_t size) {
  if (size < kArenaHeaderSize) return ArenaFault::kTooSmall;
  const arena_header h = HeaderOf(arena);
  if (h.magic != kArenaMagic) return ArenaFault::kMagic;
  if (h.arena_size != size) return ArenaFault::kSize;
  return ArenaFault::kNone;
}

ArenaFault CheckArenaAddresses(const uint8_t *arena, uint64_t size) {
  if (const ArenaFault f = CheckArenaHeader(arena, size); f != ArenaFault::kNone) return f;
  const arena_header h = HeaderOf(arena);
  if (!RoverAgrees(arena, size, h.rover)) return ArenaFault::kRover;
  if (!PointerTableAgrees(arena, size, h.pointer_table, h.pointer_count)) {
    return ArenaFault::kPointerTable;
  }
  return ArenaFault::kNone;
}

void *ArenaPointerWithNumber(void *arena, uint64_t number) {
  const auto *bytes = static_cast<const uint8_t *>(arena);
  const arena_header h = HeaderOf(bytes);
  if (!PointerTableAgrees(bytes, h.arena_size, h.pointer_table, h.pointer_count)) return nullptr;
  return brp_get_pointer_with_number(arena, number);
}

}  // namespace zelt
