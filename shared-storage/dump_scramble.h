// Scrambling of the arena bytes in a dump file.
//
// With key k, in[i] the arena byte and out[i] the stored byte:
//   out[i] = in[i] ^ k                          for i = 0, 1
//   out[i] = in[i] ^ k ^ out[i-1] ^ out[i-2]    for i >= 2
// Scrambling is a recurrence and runs forward one byte at a time (the writer is not a hot path).
// Unscrambling needs only stored bytes, in[i] = out[i] ^ k ^ out[i-1] ^ out[i-2], so it runs in
// place from the top down in vectorised blocks: a block and its two predecessors are loaded
// before the block is stored, and the blocks below it are still scrambled.
#ifndef ZELT_SHARED_STORAGE_DUMP_SCRAMBLE_H
#define ZELT_SHARED_STORAGE_DUMP_SCRAMBLE_H

#include <cstddef>
#include <cstdint>

namespace zelt::dump {

// Scrambles p[0..n) in place.
void Scramble(uint8_t *p, size_t n, uint8_t key);

// Unscrambles p[0..n) in place.
void Unscramble(uint8_t *p, size_t n, uint8_t key);

// Unscrambles, in place, the n stored bytes at p that sit at offset `offset` of the data.
// `before` holds the two stored bytes in front of them (at offset - 2 and offset - 1); they are
// not read where the formula does not use them (offset < 2). Lets a reader unscramble a large
// buffer front to back in pieces that stay in cache: it saves the last two stored bytes of a
// piece (StoredTail) before unscrambling it, for the next piece.
struct StoredTail {
  uint8_t at_minus2 = 0;
  uint8_t at_minus1 = 0;
};
void UnscrambleSpan(uint8_t *p, size_t n, uint8_t key, uint64_t offset, StoredTail before);

// The stored bytes in front of the byte that follows p[0..n), given those in front of p[0].
inline StoredTail TailAfter(const uint8_t *p, size_t n, StoredTail before) {
  if (n == 0) return before;
  if (n == 1) return StoredTail{before.at_minus1, p[0]};
  return StoredTail{p[n - 2], p[n - 1]};
}

}  // namespace zelt::dump

#endif  // ZELT_SHARED_STORAGE_DUMP_SCRAMBLE_H
