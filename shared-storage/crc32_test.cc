/*
 * Compares the table, folding and dispatching CRC-32 routines with a bit-at-a-time reference over
 * the same bytes. The reference is itself pinned to a known check value, since the later tests
 * take its result as the truth. Each test loops over a list built at run time, so a processor
 * without the carry-less multiply skips the folding versions. Random data come from fixed seeds,
 * so a failure repeats.
 */
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared-storage/crc32_internal.h"
#include "zelt/storage.h"

namespace {

// The definition, one bit at a time: no tables, no folding.
uint32_t BitwiseCrc(uint32_t crc, const uint8_t *p, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    crc ^= static_cast<uint32_t>(p[i]) << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

using CrcFn = uint32_t (*)(uint32_t, const uint8_t *, size_t);

// DumpCrc32 takes a const void pointer, so its address does not convert to CrcFn; this wrapper has
// the matching type.
uint32_t Dispatched(uint32_t crc, const uint8_t *p, size_t len) {
  return zelt::crc32::DumpCrc32(crc, p, len);
}

struct Impl {
  const char *name;
  CrcFn fn;
};

std::vector<Impl> Implementations() {
  std::vector<Impl> impls = {{"dispatched", Dispatched}, {"slice8", zelt::crc32::Slice8}};
  // Calling a folding version on a processor without its instructions would fault, so each is
  // listed only after its support check.
  if (zelt::crc32::ClmulSupported()) impls.push_back({"clmul", zelt::crc32::Clmul});
  if (zelt::crc32::ClmulWideSupported()) impls.push_back({"clmul-wide", zelt::crc32::ClmulWide});
  return impls;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Nine bytes take Slice8 through one 8-byte step and one tail byte; the folding versions hand so
// short an input to Slice8.
TEST(Crc32, CheckValueOfTheNineDigits) {
  const auto *digits = reinterpret_cast<const uint8_t *>("123456789");
  EXPECT_EQ(BitwiseCrc(0, digits, 9), 0x89A1897Fu);
  for (const Impl &impl : Implementations())
    EXPECT_EQ(impl.fn(0, digits, 9), 0x89A1897Fu) << impl.name;
}

TEST(Crc32, NoBytesGiveZero) {
  uint8_t byte = 0xAB;
  for (const Impl &impl : Implementations()) {
    EXPECT_EQ(impl.fn(0, &byte, 0), 0u) << impl.name;
    EXPECT_EQ(impl.fn(0, nullptr, 0), 0u) << impl.name;
  }
}

TEST(Crc32, MatchesTheBitwiseReferenceForManyLengthsAndAlignments) {
  const std::vector<uint8_t> data = RandomBytes(8192 + 64, 1);
  std::vector<size_t> lengths;
  // Every length up to 1100 crosses the folding thresholds at 128 and 512 bytes and leaves every
  // possible tail after the 16-, 64- and 256-byte steps.
  for (size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
  for (size_t n : {1000u, 1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 8191u, 8192u})
    lengths.push_back(n);
  for (const Impl &impl : Implementations()) {
    for (size_t align = 0; align < 16; ++align) {
      for (size_t n : lengths) {
        const uint8_t *p = data.data() + align;
        ASSERT_EQ(impl.fn(0, p, n), BitwiseCrc(0, p, n))
            << impl.name << " length " << n << " alignment " << align;
      }
    }
  }
}

TEST(Crc32, MatchesTheReferenceOnLargeRandomBuffers) {
  for (uint32_t seed = 10; seed < 14; ++seed) {
    const size_t n = (1u << 20) + seed * 977;
    // The 7 spare bytes leave room for the start offset, seed % 8.
    const std::vector<uint8_t> data = RandomBytes(n + 7, seed);
    const uint8_t *p = data.data() + (seed % 8);
    const uint32_t expect = BitwiseCrc(0, p, n);
    for (const Impl &impl : Implementations()) EXPECT_EQ(impl.fn(0, p, n), expect) << impl.name;
  }
}

TEST(Crc32, ContinuesAnEarlierCall) {
  const std::vector<uint8_t> data = RandomBytes(3000, 2);
  const uint32_t whole = BitwiseCrc(0, data.data(), data.size());
  std::mt19937 rng(3);
  for (const Impl &impl : Implementations()) {
    // Splits 0 and 3000 leave one call empty, which must pass the state through unchanged.
    for (size_t split : {0u, 1u, 3u, 4u, 5u, 17u, 127u, 128u, 129u, 1500u, 2999u, 3000u}) {
      uint32_t crc = impl.fn(0, data.data(), split);
      ASSERT_EQ(impl.fn(crc, data.data() + split, data.size() - split), whole)
          << impl.name << " split " << split;
    }
    // Many pieces of random sizes, each continuing the last.
    uint32_t crc = 0;
    size_t at = 0;
    while (at < data.size()) {
      // A piece can be 0 bytes long; the loop then just draws again.
      size_t piece = std::min<size_t>(data.size() - at, rng() % 300);
      crc = impl.fn(crc, data.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(crc, whole) << impl.name;
  }
}

TEST(Crc32, AllZeroAndAllOnesBuffers) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    // The start value below is nonzero because zero bytes from state 0 keep the CRC at 0, which
    // would hide errors.
    std::vector<uint8_t> data(5000, fill);
    for (const Impl &impl : Implementations())
      for (size_t n : {200u, 4999u, 5000u})
        EXPECT_EQ(impl.fn(0x12345678u, data.data(), n), BitwiseCrc(0x12345678u, data.data(), n))
            << impl.name << " fill " << int(fill) << " length " << n;
  }
}

}  // namespace
