// CRC-32 of the dump files: most significant bit first, polynomial 0x04C11DB7,
// initial value 0, no reflection of input or output, no final XOR.
//
// Two implementations share one contract (crc32_internal.h):
//  - slice-by-8: eight tables, Tk[b] = CRC of the byte b followed by k zero bytes, so that eight
//    message bytes cost eight look-ups;
//  - carry-less multiply folding (PCLMULQDQ): the message is a polynomial M(x) over GF(2) and the
//    CRC is M(x) * x^32 mod P(x). Folding keeps a 128-bit remainder congruent to the message
//    read so far, multiplying it forward by x^T with two 64x32-bit carry-less products against
//    the constants x^(T+64) mod P and x^T mod P. The last 128-bit remainder R is congruent to M,
//    so the CRC is R * x^32 mod P, which is the table CRC of R's 16 bytes from state 0;
//  - the same folding with the 512-bit multiply (VPCLMULQDQ, AVX-512), sixteen remainders at a
//    time, where the processor has it.
// Every constant is derived at compile time from the polynomial.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "shared-storage/crc32_internal.h"
#include "util/coding.h"
#include "zelt/storage.h"

namespace zelt::crc32 {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

using Table = std::array<std::array<uint32_t, 256>, 8>;

constexpr Table MakeTables() {
  Table t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  return t;
}

constexpr Table kTables = MakeTables();

inline uint32_t LoadBigEndian32(const uint8_t *p) { return __builtin_bswap32(DecodeFixed32(p)); }

// x^n mod P, a polynomial of degree below 32.
constexpr uint64_t XPowMod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= (1ull << 32) | kPoly;
  }
  return r;
}

}  // namespace

uint32_t Slice8(uint32_t crc, const uint8_t *p, size_t len) {
  const auto &t = kTables;
  for (; len >= 8; p += 8, len -= 8) {
    uint32_t hi = LoadBigEndian32(p) ^ crc;
    uint32_t lo = LoadBigEndian32(p + 4);
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
          t[3][lo >> 24] ^ t[2][(lo >> 16) & 0xFF] ^ t[1][(lo >> 8) & 0xFF] ^ t[0][lo & 0xFF];
  }
  for (; len > 0; ++p, --len) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
  return crc;
}

namespace {

#define ZELT_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

// Folding constants for a shift by T bits: high lane x^(T+64) mod P, low lane x^T mod P.
constexpr uint64_t kFold128Hi = XPowMod(128 + 64), kFold128Lo = XPowMod(128);
constexpr uint64_t kFold512Hi = XPowMod(512 + 64), kFold512Lo = XPowMod(512);

// Below this length the set-up of the folding loop costs more than it saves.
constexpr size_t kClmulMinLength = 128;

ZELT_CLMUL_TARGET inline __m128i ByteReverse(__m128i v) {
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm_shuffle_epi8(v, reverse);
}

// The 16 message bytes at p as a polynomial: the first byte's top bit is x^127.
ZELT_CLMUL_TARGET inline __m128i LoadBlock(const uint8_t *p) {
  return ByteReverse(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// acc * x^T + next, congruent modulo P; `k` holds the constants for T.
ZELT_CLMUL_TARGET inline __m128i Fold(__m128i acc, __m128i k, __m128i next) {
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

}  // namespace

ZELT_CLMUL_TARGET uint32_t Clmul(uint32_t crc, const uint8_t *p, size_t len) {
  if (len < kClmulMinLength) return Slice8(crc, p, len);
  const __m128i k512 =
      _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  // The state of an earlier call enters as an XOR into the first four message bytes.
  __m128i a0 = _mm_xor_si128(LoadBlock(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i a1 = LoadBlock(p + 16), a2 = LoadBlock(p + 32), a3 = LoadBlock(p + 48);
  p += 64;
  len -= 64;
  // Four independent remainders, each advanced by 512 bits per 64-byte block, hide the latency
  // of the multiplier.
  for (; len >= 64; p += 64, len -= 64) {
    a0 = Fold(a0, k512, LoadBlock(p));
    a1 = Fold(a1, k512, LoadBlock(p + 16));
    a2 = Fold(a2, k512, LoadBlock(p + 32));
    a3 = Fold(a3, k512, LoadBlock(p + 48));
  }
  __m128i acc = Fold(Fold(Fold(a0, k128, a1), k128, a2), k128, a3);
  for (; len >= 16; p += 16, len -= 16) acc = Fold(acc, k128, LoadBlock(p));
  alignas(16) uint8_t remainder[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(remainder), ByteReverse(acc));
  return Slice8(Slice8(0, remainder, sizeof remainder), p, len);
}

namespace {

#define ZELT_VPCLMUL_TARGET \
  __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

// Folding by 2048 bits: four 512-bit remainders, each holding four 128-bit ones.
constexpr uint64_t kFold2048Hi = XPowMod(2048 + 64), kFold2048Lo = XPowMod(2048);
constexpr size_t kWideMinLength = 512;

// The 64 message bytes at p as four polynomials of 128 bits, as LoadBlock makes each.
alignas(64) constexpr uint8_t kReverseLanes[64] = {
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
    15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

ZELT_VPCLMUL_TARGET inline __m512i LoadWide(const uint8_t *p) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), _mm512_load_si512(kReverseLanes));
}

ZELT_VPCLMUL_TARGET inline __m512i FoldWide(__m512i acc, __m512i k, __m512i next) {
  const __m512i hi = _mm512_clmulepi64_epi128(acc, k, 0x11);
  const __m512i lo = _mm512_clmulepi64_epi128(acc, k, 0x00);
  return _mm512_ternarylogic_epi64(hi, lo, next, 0x96);  // hi ^ lo ^ next
}

}  // namespace

// As Clmul, 256 bytes per step with the 512-bit carry-less multiply: the sixteen 128-bit
// remainders are merged in message order at the end, then the rest goes as in Clmul.
ZELT_VPCLMUL_TARGET uint32_t ClmulWide(uint32_t crc, const uint8_t *p, size_t len) {
  if (len < kWideMinLength) return Clmul(crc, p, len);
  const __m512i k2048 = _mm512_set_epi64(
      static_cast<long long>(kFold2048Hi), static_cast<long long>(kFold2048Lo),
      static_cast<long long>(kFold2048Hi), static_cast<long long>(kFold2048Lo),
      static_cast<long long>(kFold2048Hi), static_cast<long long>(kFold2048Lo),
      static_cast<long long>(kFold2048Hi), static_cast<long long>(kFold2048Lo));
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  __m512i a0 = _mm512_xor_si512(
      LoadWide(p), _mm512_zextsi128_si512(_mm_set_epi32(static_cast<int>(crc), 0, 0, 0)));
  __m512i a1 = LoadWide(p + 64), a2 = LoadWide(p + 128), a3 = LoadWide(p + 192);
  p += 256;
  len -= 256;
  for (; len >= 256; p += 256, len -= 256) {
    a0 = FoldWide(a0, k2048, LoadWide(p));
    a1 = FoldWide(a1, k2048, LoadWide(p + 64));
    a2 = FoldWide(a2, k2048, LoadWide(p + 128));
    a3 = FoldWide(a3, k2048, LoadWide(p + 192));
  }
  alignas(64) __m128i lanes[16];
  _mm512_store_si512(lanes, a0);
  _mm512_store_si512(lanes + 4, a1);
  _mm512_store_si512(lanes + 8, a2);
  _mm512_store_si512(lanes + 12, a3);
  __m128i acc = lanes[0];
  for (int i = 1; i < 16; ++i) acc = Fold(acc, k128, lanes[i]);
  for (; len >= 16; p += 16, len -= 16) acc = Fold(acc, k128, LoadBlock(p));
  alignas(16) uint8_t remainder[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(remainder), ByteReverse(acc));
  return Slice8(Slice8(0, remainder, sizeof remainder), p, len);
}

bool ClmulWideSupported() {
  __builtin_cpu_init();
  return ClmulSupported() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("vpclmulqdq");
}

bool ClmulSupported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

uint32_t DumpCrc32(uint32_t crc, const void *data, size_t len) {
  static const bool use_wide = ClmulWideSupported();
  static const bool use_clmul = ClmulSupported();
  const auto *p = static_cast<const uint8_t *>(data);
  if (use_wide) return ClmulWide(crc, p, len);
  return use_clmul ? Clmul(crc, p, len) : Slice8(crc, p, len);
}

}  // namespace zelt::crc32
