/*
 * Exercises the ten-slot parameter store through its C functions: adding values, reading them by
 * cursor, by index or as raw prefix-plus-value text, and emptying. The cases share one
 * process-wide store, so the fixture sets its count to zero around each of them. That hides old
 * values without erasing their bytes, and some cases use such leftovers to show what an add
 * overwrites and what it leaves.
 */
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelt/params.h"

namespace {

class ParamStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { zelt_free_func_params_new(); }
  void TearDown() override { zelt_free_func_params_new(); }
};

// A heap copy of text without a terminating NUL, so that a read past its length is caught by
// AddressSanitizer.
std::unique_ptr<char[]> Unterminated(const std::string &text) {
  // For empty text this is still a non-null pointer, so a length of 0 takes the store's copying
  // branch and not its null branch.
  auto bytes = std::make_unique<char[]>(text.size());
  std::memcpy(bytes.get(), text.data(), text.size());
  return bytes;
}

TEST_F(ParamStoreTest, RawSlotIsPrefixAndValue) {
  ASSERT_EQ(zelt_add_func_param_new("abc", 3), 0);
  // The value follows its eight-byte prefix with no NUL between them, so both read as one string.
  EXPECT_STREQ(zelt_get_params_new_raw(0), "PHPFP_A=abc");
  int length = -7;
  int index = 0;
  EXPECT_STREQ(zelt_get_params_index_new(&index, &length), "abc");
  EXPECT_EQ(length, 3);
}

TEST_F(ParamStoreTest, LengthsUpToTheLimitAreKeptLongerOnesTruncated) {
  // kept is the number of bytes copied, recorded the length the getter reports. They differ only
  // above the limit: 1025 bytes given means 1024 copied but 1023 recorded.
  struct Case {
    size_t length;
    size_t kept;
    int recorded;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 1, 1}, {1023, 1023, 1023}, {1024, 1024, 1024},
      {1025, 1024, 1023}, {5000, 1024, 1023},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // Emptying on each round puts every value in slot 0, where index 0 finds it.
    zelt_free_func_params_new();
    std::string text;
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    auto value = Unterminated(text);
    ASSERT_EQ(zelt_add_func_param_new(value.get(), c.length), 0);
    int index = 0, length = -1;
    const char *stored = zelt_get_params_index_new(&index, &length);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(length, c.recorded);
    EXPECT_EQ(std::memcmp(stored, text.data(), c.kept), 0);
    EXPECT_EQ(stored[c.kept], '\0');
  }
}

TEST_F(ParamStoreTest, InnerNulKeepsTheGivenLengthAndFillsWithNul) {
  // Stale bytes first, so that the NUL fill is visible.
  ASSERT_EQ(zelt_add_func_param_new("zzzzzzzz", 8), 0);
  zelt_free_func_params_new();
  const char value[] = "ab\0cd";
  // The copy takes "ab" and pads bytes 2 to 4 with NULs, then the store writes its terminator at
  // byte 5. That makes six known bytes, and byte 6 still holds a z from the earlier value.
  ASSERT_EQ(zelt_add_func_param_new(value, 5), 0);
  int index = 0, length = 0;
  const char *stored = zelt_get_params_index_new(&index, &length);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(std::string(stored, 6), std::string("ab\0\0\0\0", 6));
  EXPECT_EQ(stored[6], 'z');  // beyond the copy the slot is left as it was
}

TEST_F(ParamStoreTest, FullValuesStayInsideTheirSlots) {
  const std::string big(2000, 'x');
  for (int i = 0; i < ZELT_PARAM_SLOTS; ++i) {
    ASSERT_EQ(zelt_add_func_param_new(big.c_str(), big.size()), 0);
  }
  // The slots are checked only after all ten are full, so a value that ran into the next slot's
  // prefix would show here.
  for (int i = 0; i < ZELT_PARAM_SLOTS; ++i) {
    SCOPED_TRACE(i);
    const std::string prefix = std::string("PHPFP_") + static_cast<char>('A' + i) + "=";
    EXPECT_EQ(zelt_get_params_new_raw(i), prefix + std::string(1024, 'x'));
  }
}

TEST_F(ParamStoreTest, EleventhValueIsRefused) {
  for (int i = 0; i < ZELT_PARAM_SLOTS; ++i) {
    const std::string value = "v" + std::to_string(i);
    ASSERT_EQ(zelt_add_func_param_new(value.c_str(), value.size()), 0);
  }
  // A full store returns -1 before it touches a slot or the count, so the tenth value and its
  // length survive.
  EXPECT_EQ(zelt_add_func_param_new("extra", 5), -1);
  EXPECT_EQ(zelt_add_func_param_value_new("extra", 5), -1);
  EXPECT_EQ(zelt_add_func_param_value_add_new("extra", 5), -1);
  EXPECT_EQ(zelt_get_params_new_numb(), 10);
  int index = 9, length = 0;
  EXPECT_STREQ(zelt_get_params_index_new(&index, &length), "v9");
  EXPECT_EQ(length, 2);
  EXPECT_EQ(zelt_get_params_new_raw(10), nullptr);
}

TEST_F(ParamStoreTest, ThreeNamesFillTheSameStore) {
  ASSERT_EQ(zelt_add_func_param_new("one", 3), 0);
  ASSERT_EQ(zelt_add_func_param_value_new("two", 3), 0);
  ASSERT_EQ(zelt_add_func_param_value_add_new("three", 5), 0);
  EXPECT_EQ(zelt_get_params_new_numb(), 3);
  EXPECT_STREQ(zelt_get_params_new_raw(0), "PHPFP_A=one");
  EXPECT_STREQ(zelt_get_params_new_raw(1), "PHPFP_B=two");
  EXPECT_STREQ(zelt_get_params_new_raw(2), "PHPFP_C=three");
}

TEST_F(ParamStoreTest, IterationWalksValuesThenStaysFinished) {
  ASSERT_EQ(zelt_add_func_param_new("a", 1), 0);
  ASSERT_EQ(zelt_add_func_param_new("bb", 2), 0);
  ASSERT_EQ(zelt_add_func_param_new("ccc", 3), 0);
  const char *expected[] = {"a", "bb", "ccc"};
  int cursor = 0, length = -1;
  // Value i has length i + 1, and reading it moves the cursor to i + 1, so one number checks both.
  // After "bb", for example, both are 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(zelt_get_params_new(&cursor, &length), expected[i]);
    EXPECT_EQ(length, i + 1);
    EXPECT_EQ(cursor, i + 1);
  }
  // The first failed read sets the cursor to -1, which is never a stored position, so further
  // reads keep failing instead of starting over.
  for (int again = 0; again < 2; ++again) {
    length = 99;
    EXPECT_EQ(zelt_get_params_new(&cursor, &length), nullptr);
    EXPECT_EQ(cursor, -1);
    EXPECT_EQ(length, 0);
  }
}

TEST_F(ParamStoreTest, OutOfRangePositionsGiveNothing) {
  ASSERT_EQ(zelt_add_func_param_new("a", 1), 0);
  ASSERT_EQ(zelt_add_func_param_new("b", 1), 0);
  // With two values stored, only positions 0 and 1 are valid. Position 2 names a real slot that
  // holds no current value, while 10 is past the array. A failed read sets the cursor to -1 rather
  // than adding one, so INT_MAX does not overflow.
  for (int position : {-1, 2, 9, 10, 11, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(position);
    int index = position, length = 42;
    EXPECT_EQ(zelt_get_params_index_new(&index, &length), nullptr);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(length, 0);
    int cursor = position;
    length = 42;
    EXPECT_EQ(zelt_get_params_new(&cursor, &length), nullptr);
    EXPECT_EQ(cursor, -1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(zelt_get_params_new_raw(position), nullptr);
  }
  int index = 1, length = 0;
  EXPECT_STREQ(zelt_get_params_index_new(&index, &length), "b");
  EXPECT_EQ(index, 1);  // the index getter does not move
}

TEST_F(ParamStoreTest, EmptyingHidesValuesAndRefillsFromSlotZero) {
  ASSERT_EQ(zelt_add_func_param_new("first", 5), 0);
  ASSERT_EQ(zelt_add_func_param_new("second", 6), 0);
  zelt_free_func_params_new();
  EXPECT_EQ(zelt_get_params_new_numb(), 0);
  int cursor = 0, length = 5;
  EXPECT_EQ(zelt_get_params_new(&cursor, &length), nullptr);
  EXPECT_EQ(zelt_get_params_new_raw(0), nullptr);

  // Slot 0 now holds "x", a NUL and the tail of "first", and the raw text ends at that NUL. Slot 1
  // still has the bytes of "second", but a count of 1 hides them.
  ASSERT_EQ(zelt_add_func_param_new("x", 1), 0);
  EXPECT_EQ(zelt_get_params_new_numb(), 1);
  EXPECT_STREQ(zelt_get_params_new_raw(0), "PHPFP_A=x");
  EXPECT_EQ(zelt_get_params_new_raw(1), nullptr);
}

TEST_F(ParamStoreTest, NullValueIsStoredEmpty) {
  // Leaves "old" in slot 0. A null value copies nothing, so without the terminator written at byte
  // 0 the old text would show through.
  ASSERT_EQ(zelt_add_func_param_new("old", 3), 0);
  zelt_free_func_params_new();
  ASSERT_EQ(zelt_add_func_param_new(nullptr, 10), 0);
  int index = 0, length = -1;
  EXPECT_STREQ(zelt_get_params_index_new(&index, &length), "");
  EXPECT_EQ(length, 0);
}

TEST_F(ParamStoreTest, NullOutArgumentsAreTolerated) {
  ASSERT_EQ(zelt_add_func_param_new("a", 1), 0);
  int cursor = 0;
  EXPECT_STREQ(zelt_get_params_new(&cursor, nullptr), "a");
  EXPECT_EQ(cursor, 1);
  int length = 7;
  // A null cursor is treated as position -1, so the length is still set to 0.
  EXPECT_EQ(zelt_get_params_new(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(zelt_get_params_index_new(nullptr, nullptr), nullptr);
}

}  // namespace
