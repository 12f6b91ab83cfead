/*
 * Checks the in-place scrambler and unscramblers against a second form of the recurrence that goes
 * byte by byte into a separate array, so a mistake at a block edge shows as differing bytes.
 * Inputs are pseudo-random with fixed seeds, so a failure repeats. The tests cover small sizes
 * with several keys, one buffer of about 1 MiB at an odd address, and a front-to-back walk in
 * pieces that carries the two preceding stored bytes along.
 */
#include "shared-storage/dump_scramble.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zelt/storage.h"

namespace {

using zelt::dump::Scramble;
using zelt::dump::StoredTail;
using zelt::dump::Unscramble;
using zelt::dump::UnscrambleSpan;

// The scrambling formulas, written out with a separate output array.
std::vector<uint8_t> ReferenceScramble(const std::vector<uint8_t> &in, uint8_t k) {
  std::vector<uint8_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    out[i] = static_cast<uint8_t>(i < 2 ? in[i] ^ k : in[i] ^ k ^ out[i - 1] ^ out[i - 2]);
  return out;
}

std::vector<uint8_t> ReferenceUnscramble(const std::vector<uint8_t> &out, uint8_t k) {
  std::vector<uint8_t> in(out.size());
  // out keeps its stored bytes throughout, so this may run forward; done in place, the same order
  // would read predecessors that are already plain.
  for (size_t i = 0; i < out.size(); ++i)
    in[i] = static_cast<uint8_t>(i < 2 ? out[i] ^ k : out[i] ^ k ^ out[i - 1] ^ out[i - 2]);
  return in;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The functions take the key as uint8_t, so a wider value would be cut without notice. The check
// is made at compile time.
TEST(DumpScramble, KeyIsOneByte) { static_assert(ZELT_DUMP_KEY >= 0 && ZELT_DUMP_KEY <= 0xFF); }

TEST(DumpScramble, InverseForSizesOneTwoAndThree) {
  for (size_t n : {1u, 2u, 3u}) {
    std::vector<uint8_t> in = RandomBytes(n, static_cast<uint32_t>(n));
    std::vector<uint8_t> buf = in;
    Scramble(buf.data(), n, ZELT_DUMP_KEY);
    EXPECT_EQ(buf, ReferenceScramble(in, ZELT_DUMP_KEY)) << n;
    // The first two bytes use the key alone.
    for (size_t i = 0; i < n && i < 2; ++i) EXPECT_EQ(buf[i], in[i] ^ ZELT_DUMP_KEY);
    Unscramble(buf.data(), n, ZELT_DUMP_KEY);
    EXPECT_EQ(buf, in) << n;
  }
}

TEST(DumpScramble, MatchesTheFormulasForManySizesAndKeys) {
  for (int key : {0x00, 0x01, ZELT_DUMP_KEY, 0xFF}) {
    const uint8_t k = static_cast<uint8_t>(key);
    for (size_t n = 0; n < 400; ++n) {
      std::vector<uint8_t> in = RandomBytes(n, static_cast<uint32_t>(n * 7 + key));
      std::vector<uint8_t> buf = in;
      Scramble(buf.data(), n, k);
      ASSERT_EQ(buf, ReferenceScramble(in, k)) << n;
      ASSERT_EQ(ReferenceUnscramble(buf, k), in) << n;
      Unscramble(buf.data(), n, k);
      ASSERT_EQ(buf, in) << "size " << n << " key " << key;
    }
  }
}

TEST(DumpScramble, LargeBufferAtOddAddress) {
  std::vector<uint8_t> backing = RandomBytes((1u << 20) + 101, 5);
  uint8_t *p = backing.data() + 3;
  // n is 2^20 + 98, so steps of 16, 32 or 64 bytes leave a remainder.
  const size_t n = backing.size() - 3;
  std::vector<uint8_t> in(p, p + n);
  Scramble(p, n, ZELT_DUMP_KEY);
  std::vector<uint8_t> stored(p, p + n);
  EXPECT_EQ(stored, ReferenceScramble(in, ZELT_DUMP_KEY));
  Unscramble(p, n, ZELT_DUMP_KEY);
  EXPECT_EQ(std::vector<uint8_t>(p, p + n), in);
}

TEST(DumpScramble, PiecesFrontToBackEqualTheWholePass) {
  std::mt19937 rng(9);
  for (int round = 0; round < 50; ++round) {
    const size_t n = rng() % 5000;
    std::vector<uint8_t> in = RandomBytes(n, static_cast<uint32_t>(round));
    std::vector<uint8_t> buf = ReferenceScramble(in, ZELT_DUMP_KEY);
    StoredTail before;
    size_t at = 0;
    while (at < n) {
      // Pieces of 0 to 200 bytes, including pieces of one byte.
      size_t piece = std::min<size_t>(n - at, rng() % 201);
      // The tail has to be taken first: UnscrambleSpan replaces these stored bytes with plain
      // ones. An empty piece returns before unchanged and leaves at where it was.
      StoredTail next = zelt::dump::TailAfter(buf.data() + at, piece, before);
      UnscrambleSpan(buf.data() + at, piece, ZELT_DUMP_KEY, at, before);
      before = next;
      at += piece;
    }
    ASSERT_EQ(buf, in) << "round " << round << " size " << n;
  }
}

}  // namespace
