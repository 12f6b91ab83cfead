#include "shared-storage/dump_scramble.h"

#include <cstring>

namespace zelt::dump {
namespace {

// Bytes per vector step of the unscrambling loop; a multiple of every vector width, so that the
// inner loop has a fixed trip count and no remainder for the vectoriser to handle.
constexpr size_t kBlock = 64;

// The whole blocks of UnscrambleSpan, from the top while a block and its two predecessors lie
// inside the span; returns how many bytes at the bottom are left. The three loads read only
// stored bytes: everything below p + i is still scrambled. Inlined into two callers, one built
// for the baseline vectors and one for AVX2, of which the process uses one.
[[gnu::always_inline]] inline size_t UnscrambleBlocksBody(uint8_t *p, size_t n, uint8_t key) {
  size_t i = n;
  while (i >= kBlock + 2) {
    i -= kBlock;
    uint8_t *b = p + i;
    // The predecessors through their own pointers (i >= 2 here): b[j - 1] with an unsigned j
    // would index b by 2^64 - 1 at j = 0, an overflowing pointer expression even though the
    // byte it names lies in the span.
    const uint8_t *m1 = b - 1;
    const uint8_t *m2 = b - 2;
    uint8_t plain[kBlock];
    for (size_t j = 0; j < kBlock; ++j)
      plain[j] = static_cast<uint8_t>(b[j] ^ m1[j] ^ m2[j] ^ key);
    std::memcpy(b, plain, kBlock);
  }
  return i;
}

size_t UnscrambleBlocksBaseline(uint8_t *p, size_t n, uint8_t key) {
  return UnscrambleBlocksBody(p, n, key);
}

__attribute__((target("avx2"))) size_t UnscrambleBlocksAvx2(uint8_t *p, size_t n, uint8_t key) {
  return UnscrambleBlocksBody(p, n, key);
}

size_t UnscrambleBlocks(uint8_t *p, size_t n, uint8_t key) {
  static const bool use_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return use_avx2 ? UnscrambleBlocksAvx2(p, n, key) : UnscrambleBlocksBaseline(p, n, key);
}

}  // namespace

void Scramble(uint8_t *p, size_t n, uint8_t key) {
  uint8_t m2 = 0, m1 = 0;  // out[i-2], out[i-1]
  for (size_t i = 0; i < n; ++i) {
    uint8_t out = static_cast<uint8_t>(p[i] ^ key ^ (i >= 2 ? m1 ^ m2 : 0));
    p[i] = out;
    m2 = m1;
    m1 = out;
  }
}

void UnscrambleSpan(uint8_t *p, size_t n, uint8_t key, uint64_t offset, StoredTail before) {
  size_t i = UnscrambleBlocks(p, n, key);
  // The lowest bytes, one at a time, with the stored bytes in front of the span.
  while (i > 0) {
    --i;
    uint8_t m1 = i >= 1 ? p[i - 1] : before.at_minus1;
    uint8_t m2 = i >= 2 ? p[i - 2] : (i == 1 ? before.at_minus1 : before.at_minus2);
    uint8_t mix = offset + i >= 2 ? static_cast<uint8_t>(m1 ^ m2) : 0;
    p[i] = static_cast<uint8_t>(p[i] ^ key ^ mix);
  }
}

void Unscramble(uint8_t *p, size_t n, uint8_t key) { UnscrambleSpan(p, n, key, 0, StoredTail{}); }

}  // namespace zelt::dump
