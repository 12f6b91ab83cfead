// Test helpers for containers laid out in region arenas: an owned arena, raw reads of block
// headers, and the pointer arithmetic of moving an arena image to another address.
#ifndef ZELT_TESTING_TEST_ARENA_H
#define ZELT_TESTING_TEST_ARENA_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/coding.h"
#include "zelt/storage.h"

namespace zelt::testing {

// An initialised arena of `size` bytes on the heap.
class TestArena {
 public:
  explicit TestArena(size_t size) : bytes_(size) {
    EXPECT_EQ(brp_malloc_init2(bytes_.data(), size), 0);
  }

  void *get() { return bytes_.data(); }
  unsigned char *bytes() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

  bool Contains(const void *p) const {
    const auto *q = static_cast<const unsigned char *>(p);
    return q >= bytes_.data() && q < bytes_.data() + bytes_.size();
  }

 private:
  std::vector<unsigned char> bytes_;
};

// Block header fields, read at their documented offsets in front of a payload.
inline uint64_t BlockSizeOf(const void *payload) {
  return DecodeFixed64(static_cast<const unsigned char *>(payload) - BRP_BLOCK_HEADER_SIZE + 2);
}

// Allocates a filler block so that the arena's next allocation search starts at a free block of
// exactly `bytes` bytes carved from the block the search would start from.
inline void LeaveFreeAtRover(void *arena, uint64_t bytes) {
  const auto *rover = static_cast<const unsigned char *>(brp_get_next_elem(arena));
  uint64_t room;
  if (rover == nullptr) {
    room = brp_get_region_size(arena) - BRP_ARENA_HEADER_SIZE - BRP_BLOCK_HEADER_SIZE;
  } else {
    ASSERT_EQ(rover[10], 'F') << "the search would not start at a free block";
    room = DecodeFixed64(rover + 2);
  }
  ASSERT_GT(room, bytes + BRP_BLOCK_HEADER_SIZE);
  ASSERT_NE(brp_malloc(arena, room - bytes - BRP_BLOCK_HEADER_SIZE), nullptr);
  const auto *left = static_cast<const unsigned char *>(brp_get_next_elem(arena));
  ASSERT_NE(left, nullptr);
  ASSERT_EQ(left[10], 'F');
  ASSERT_EQ(DecodeFixed64(left + 2), bytes);
}

// Rewrites the 8-byte pointer at `field` (inside the copy `to`) from an address inside `from`
// to the same offset inside `to`, as a restore relocates a dumped arena. NULL stays NULL.
inline void RelocatePointer(unsigned char *field, const unsigned char *from, unsigned char *to,
                            size_t size) {
  const auto *p = DecodePointer<const unsigned char>(field);
  if (p == nullptr) return;
  ASSERT_TRUE(p >= from && p < from + size) << "pointer leaves the arena";
  EncodePointer(field, to + (p - from));
}

}  // namespace zelt::testing

#endif  // ZELT_TESTING_TEST_ARENA_H
