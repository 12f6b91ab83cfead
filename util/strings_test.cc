/*
 * Table-driven checks of the C string and number helpers, covering ordinary input, null pointers
 * and the limits of each integer type. Helpers that write into a caller's buffer run against one
 * with '#' bytes behind the expected output, so a write past the end shows up as a changed guard.
 * Append calls share one running count of free space, so their order within a test matters.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "zelt/util.h"

namespace {

TEST(StrtrimTest, DropsOuterWhiteSpaceOnly) {
  struct Case {
    const char *text;
    const char *trimmed;
  };
  // For " \t \t" the leading scan stops at the NUL and the trailing scan has nothing left, so the
  // result is an allocated empty string, not null.
  const Case cases[] = {
      {"  a b \t", "a b"},
      {" \t \t", ""},
      {"", ""},
      {"abc", "abc"},
      {"\n\v\f\r x y\r\n", "x y"},
      {" \xe9t\xe9 ", "\xe9t\xe9"},
      {"\xff ", "\xff"},  // -1 as a signed byte is EOF, not white space
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char *trimmed = zelt_my_strtrim(c.text);
    ASSERT_NE(trimmed, nullptr);
    EXPECT_STREQ(trimmed, c.trimmed);
    // Even text with nothing to trim comes back as a fresh malloc copy, which is why each row
    // frees its result.
    EXPECT_NE(trimmed, c.text);
    std::free(trimmed);
  }
  EXPECT_EQ(zelt_my_strtrim(nullptr), nullptr);
}

// A buffer of kSize bytes followed by guard bytes that must stay untouched.
struct GuardedBuffer {
  static constexpr uint64_t kSize = 8;
  char bytes[kSize + 4];
  // Free space left, lowered by each append. The next write goes to kSize - remaining, so the
  // value must carry over between calls.
  uint64_t remaining = kSize;
  GuardedBuffer() {
    std::memset(bytes, 0, kSize);
    std::memset(bytes + kSize, '#', 4);
  }
  void Add(const char *source, uint64_t n) {
    zelt_strnadd(bytes, source, n, kSize, &remaining);
  }
  // The explicit length matters because the guard bytes have no NUL after them.
  bool GuardIntact() const { return std::string(bytes + kSize, 4) == "####"; }
};

TEST(StrnaddTest, AppendsAndTerminates) {
  GuardedBuffer b;
  b.bytes[3] = 'X';  // not a zeroed buffer: the NUL after each copy must be written
  b.Add("ab", 2);
  EXPECT_STREQ(b.bytes, "ab");
  b.Add("cdef", 1);  // only n bytes of the source
  EXPECT_STREQ(b.bytes, "abc");
  EXPECT_EQ(b.remaining, 5u);
  // Copies nothing but still writes a NUL at offset 8 - 5 = 3, where one already stands.
  b.Add("", 0);
  EXPECT_STREQ(b.bytes, "abc");
  EXPECT_EQ(b.remaining, 5u);
  EXPECT_TRUE(b.GuardIntact());
}

TEST(StrnaddTest, TruncatesAtTheEndWithoutTerminator) {
  GuardedBuffer b;
  b.Add("abcd", 4);
  ASSERT_EQ(b.remaining, 4u);
  // Offset 8 - 4 = 4 with room for 4 of the 10 bytes: "0123" fills the buffer and leaves no byte
  // for a NUL. Later checks therefore compare by length.
  b.Add("0123456789", 10);
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(std::string(b.bytes, 8), "abcd0123");
  b.Add("zz", 2);  // nothing more fits
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(std::string(b.bytes, 8), "abcd0123");
  EXPECT_TRUE(b.GuardIntact());
}

TEST(StrnaddTest, ExactFillCarriesNoTerminator) {
  GuardedBuffer b;
  b.Add("abcdefgh", 8);
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(std::string(b.bytes, 8), "abcdefgh");
  EXPECT_TRUE(b.GuardIntact());
}

TEST(StrnaddTest, RemainingAboveSizeWritesNothing) {
  // A copy placed by size - remaining would land before the buffer.
  char buffer[8] = {};
  uint64_t remaining = 20;
  zelt_strnadd(buffer, "abc", 3, sizeof buffer, &remaining);
  EXPECT_EQ(remaining, 20u);
  EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));

  // A valid count again, so that the null argument alone makes each call below return early.
  remaining = 8;
  zelt_strnadd(buffer, nullptr, 3, sizeof buffer, &remaining);
  zelt_strnadd(nullptr, "abc", 3, sizeof buffer, &remaining);
  zelt_strnadd(buffer, "abc", 3, sizeof buffer, nullptr);
  EXPECT_EQ(remaining, 8u);
  EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
}

TEST(HasPrefixTest, Table) {
  struct Case {
    const char *text;
    const char *prefix;
    int result;
  };
  // The comparison covers the prefix's length, so an empty prefix matches any non-null text. Null
  // gives -1, distinct from a plain mismatch.
  const Case cases[] = {
      {"hello", "he", 1},  {"hello", "", 1},    {"", "", 1},          {"hello", "hello", 1},
      {"he", "hello", 0},  {"hello", "hE", 0},  {"hello", "x", 0},    {nullptr, "a", -1},
      {"a", nullptr, -1},  {nullptr, nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.text ? c.text : "NULL") << " / "
                                    << (c.prefix ? c.prefix : "NULL"));
    EXPECT_EQ(zelt_has_prefix(c.text, c.prefix), c.result);
  }
}

TEST(NameHasCiTest, Table) {
  struct Case {
    const char *text;
    const char *needle;
    int result;
  };
  // In "aab" / "ab" the attempt at index 0 fails on its second character and the search restarts
  // at index 1, not after the characters already compared.
  const Case cases[] = {
      {"xxevalxx", "EVAL", 1},
      {"EVAL", "eval", 1},
      {"abcEv", "eV", 1},       // ends exactly at the end of the text
      {"aab", "ab", 1},         // a partial match does not skip the real one
      {"ev", "eval", 0},        // text shorter than the needle
      {"xxevaxx", "eval", 0},
      {"[", "{", 0},            // only A-Z fold
      {"@", "`", 0},
      {"\xc9t", "\xe9t", 0},    // no locale folding
      {"abc", "", 0},
      {"", "a", 0},
      {"", "", 0},
      {nullptr, "a", 0},
      {"a", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.text ? c.text : "NULL") << " / "
                                    << (c.needle ? c.needle : "NULL"));
    EXPECT_EQ(zelt_name_has_ci(c.text, c.needle), c.result);
  }
}

// Fills the buffer with guard bytes so that a write after the terminator is visible.
template <typename Int, typename Fn>
void ExpectText(Fn fn, Int value, Int base, const std::string &expected) {
  SCOPED_TRACE(testing::Message() << value << " base " << base);
  // The longest text here is 63 binary digits: its NUL is at index 63 and the guard checked below
  // at 64.
  char buffer[66];
  std::memset(buffer, '#', sizeof buffer);
  const int n = fn(value, buffer, base);
  EXPECT_EQ(n, static_cast<int>(expected.size()));
  EXPECT_STREQ(buffer, expected.c_str());
  EXPECT_EQ(buffer[expected.size() + 1], '#');
}

TEST(IntToTextTest, Int) {
  struct Case {
    int value;
    int base;
    const char *text;
  };
  // Digits come out lowest first and are then reversed: 36 in base 36 yields 0, then 1, and reads
  // "10".
  const Case cases[] = {
      {255, 16, "ff"},
      {255, 2, "11111111"},
      {0, 10, "0"},
      {-5, 10, "0"},
      {INT_MIN, 10, "0"},
      {7, 10, "7"},
      {10, 10, "10"},
      {35, 36, "z"},
      {36, 36, "10"},
      {INT_MAX, 10, "2147483647"},
      {INT_MAX, 2, "1111111111111111111111111111111"},
  };
  for (const Case &c : cases) ExpectText<int>(zelt_itoa, c.value, c.base, c.text);
}

TEST(IntToTextTest, SixtyFourBit) {
  ExpectText<long long>(zelt_lltoa, LLONG_MAX, 10, "9223372036854775807");
  ExpectText<long long>(zelt_lltoa, LLONG_MAX, 2, std::string(63, '1'));
  ExpectText<long long>(zelt_lltoa, LLONG_MAX, 36, "1y2p0ij32e8e7");
  ExpectText<long long>(zelt_lltoa, LLONG_MIN, 10, "0");
  // Expects a 64-bit long.
  ExpectText<long>(zelt_ltoa, LONG_MAX, 16, "7fffffffffffffff");
  ExpectText<long>(zelt_ltoa, 4096L, 8, "10000");
  ExpectText<long>(zelt_ltoa, -1L, 16, "0");
}

TEST(IntToTextTest, UnsupportedBasesGiveZero) {
  for (long long base : {LLONG_MIN, -16LL, -2LL, -1LL, 0LL, 1LL, 37LL, 100LL, LLONG_MAX}) {
    ExpectText<long long>(zelt_lltoa, 12345LL, base, "0");
    ExpectText<long>(zelt_ltoa, 12345L, static_cast<long>(base), "0");
    // The extreme long long bases do not fit an int; a cast would turn them into other bases.
    if (base >= INT_MIN && base <= INT_MAX) {
      ExpectText<int>(zelt_itoa, 12345, static_cast<int>(base), "0");
    }
  }
  ExpectText<int>(zelt_itoa, 12345, INT_MIN, "0");
}

TEST(IntToTextTest, NullBufferWritesNothing) {
  // The length is 0 here, whereas a refused base or value writes "0" and returns 1.
  EXPECT_EQ(zelt_itoa(5, nullptr, 10), 0);
  EXPECT_EQ(zelt_ltoa(5, nullptr, 10), 0);
  EXPECT_EQ(zelt_lltoa(5, nullptr, 10), 0);
}

}  // namespace
