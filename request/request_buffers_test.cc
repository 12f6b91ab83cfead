#include "zelt/buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "request/request_buffers_internal.h"

namespace zelt {
namespace {

class RequestBuffersTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRequestBuffersState(); }
  void TearDown() override { ResetRequestBuffersState(); }
};

std::string Text(int i) { return "text " + std::to_string(i); }

// ---- prepared buffer ------------------------------------------------------------------------

TEST_F(RequestBuffersTest, RequestDataTakesEightySlotsAndDynamicDataTheRest) {
  zelt_clear_prepared_buffer();
  for (int i = 0; i < 80; ++i) ASSERT_EQ(zelt_add_prepared_buffer_req_data(Text(i).c_str()), 1);
  EXPECT_EQ(zelt_add_prepared_buffer_req_data("refused"), -1);
  EXPECT_EQ(zelt_prepared_buffer_length(), 80);
  EXPECT_EQ(zelt_is_prepared_buffer_fixed(), 0);
  EXPECT_EQ(zelt_fix_prepared_buffer(), 80);
  EXPECT_EQ(zelt_is_prepared_buffer_fixed(), 80);

  for (int i = 80; i < 100; ++i) ASSERT_EQ(zelt_add_prepared_buffer_dyn_data(Text(i).c_str()), 1);
  EXPECT_EQ(zelt_add_prepared_buffer_dyn_data("refused"), -1);
  EXPECT_EQ(zelt_add_prepared_buffer_req_data("refused"), -1);
  EXPECT_EQ(zelt_prepared_buffer_length(), 100);
  // Nothing was overwritten by the refused texts.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(zelt_prepared_buffer_get(i), Text(i)) << i;
}

TEST_F(RequestBuffersTest, NullTextIsRefusedWithZero) {
  zelt_clear_prepared_buffer();
  EXPECT_EQ(zelt_add_prepared_buffer_req_data(nullptr), 0);
  EXPECT_EQ(zelt_add_prepared_buffer_dyn_data(nullptr), 0);
  EXPECT_EQ(zelt_prepared_buffer_length(), 0);
  // A full buffer still answers 0 for NULL.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(zelt_add_prepared_buffer_dyn_data("x"), 1);
  EXPECT_EQ(zelt_add_prepared_buffer_dyn_data(nullptr), 0);
}

TEST_F(RequestBuffersTest, RestoreDropsTheDynamicData) {
  zelt_clear_prepared_buffer();
  ASSERT_EQ(zelt_add_prepared_buffer_req_data("req 0"), 1);
  ASSERT_EQ(zelt_add_prepared_buffer_req_data("req 1"), 1);
  ASSERT_EQ(zelt_fix_prepared_buffer(), 2);
  for (int phase = 0; phase < 3; ++phase) {
    SCOPED_TRACE(phase);
    ASSERT_EQ(zelt_add_prepared_buffer_dyn_data(("dyn " + std::to_string(phase)).c_str()), 1);
    ASSERT_EQ(zelt_add_prepared_buffer_dyn_data("more"), 1);
    EXPECT_EQ(zelt_prepared_buffer_length(), 4);
    EXPECT_EQ(zelt_prepared_buffer_get(2), "dyn " + std::to_string(phase));
    EXPECT_EQ(zelt_restore_buffer_for_dynamic(), 2);
    EXPECT_EQ(zelt_prepared_buffer_length(), 2);
    EXPECT_EQ(zelt_prepared_buffer_get(2), nullptr);
    EXPECT_EQ(zelt_prepared_buffer_get(3), nullptr);
    EXPECT_STREQ(zelt_prepared_buffer_get(1), "req 1");
  }
}

TEST_F(RequestBuffersTest, RestoreWithoutFixEmptiesAndClearUnfixes) {
  zelt_clear_prepared_buffer();
  ASSERT_EQ(zelt_add_prepared_buffer_dyn_data("a"), 1);
  EXPECT_EQ(zelt_restore_buffer_for_dynamic(), 0);
  EXPECT_EQ(zelt_prepared_buffer_length(), 0);

  ASSERT_EQ(zelt_add_prepared_buffer_req_data("a"), 1);
  ASSERT_EQ(zelt_fix_prepared_buffer(), 1);
  zelt_clear_prepared_buffer();
  EXPECT_EQ(zelt_is_prepared_buffer_fixed(), 0);
  EXPECT_EQ(zelt_prepared_buffer_length(), 0);
  EXPECT_EQ(zelt_prepared_buffer_get(0), nullptr);
}

TEST_F(RequestBuffersTest, GetOutsideTheSlotsInUseIsNull) {
  zelt_clear_prepared_buffer();
  ASSERT_EQ(zelt_add_prepared_buffer_req_data("only"), 1);
  for (const int index : {-1, -100, 1, 99, 100, 1 << 30}) {
    EXPECT_EQ(zelt_prepared_buffer_get(index), nullptr) << index;
  }
  EXPECT_STREQ(zelt_prepared_buffer_get(0), "only");
}

TEST_F(RequestBuffersTest, LongTextKeepsItsFirst4095Characters) {
  zelt_clear_prepared_buffer();
  std::string longest(4095, 'a');
  longest.back() = 'z';
  for (const std::string &text : {longest, longest + "beyond", longest + std::string(5000, 'b')}) {
    ASSERT_EQ(zelt_add_prepared_buffer_dyn_data(text.c_str()), 1);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(zelt_prepared_buffer_get(i), longest) << i;
  // A shorter text in a slot that held a longer one leaves nothing of the older text behind.
  zelt_restore_buffer_for_dynamic();
  ASSERT_EQ(zelt_add_prepared_buffer_dyn_data("short"), 1);
  const char *slot = zelt_prepared_buffer_get(0);
  EXPECT_STREQ(slot, "short");
  EXPECT_EQ(std::string(slot, 4096), "short" + std::string(4091, '\0'));
}

// Slots dropped by a restore keep their texts until the clear, which must still zero them whole
// (a pointer taken while they were in use sees only NULs afterwards), and a clear after a clear
// leaves every slot zero.
TEST_F(RequestBuffersTest, ClearZeroesEverySlotWrittenSinceTheLastClear) {
  const std::string zeros(ZELT_PREPARED_SLOT_SIZE, '\0');
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    zelt_clear_prepared_buffer();
    ASSERT_EQ(zelt_add_prepared_buffer_req_data("req"), 1);
    if (fixed) {
      ASSERT_EQ(zelt_fix_prepared_buffer(), 1);
    }
    std::vector<const char *> slots;
    for (int i = 1; i < 5; ++i) {
      ASSERT_EQ(zelt_add_prepared_buffer_dyn_data(std::string(4095, 'a' + i).c_str()), 1);
      slots.push_back(zelt_prepared_buffer_get(i));
    }
    slots.insert(slots.begin(), zelt_prepared_buffer_get(0));
    zelt_restore_buffer_for_dynamic();
    ASSERT_EQ(zelt_add_prepared_buffer_dyn_data("again"), 1);
    EXPECT_EQ(zelt_prepared_buffer_length(), fixed ? 2 : 1);

    zelt_clear_prepared_buffer();
    for (size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(std::string(slots[i], ZELT_PREPARED_SLOT_SIZE), zeros) << i;
    }
    zelt_clear_prepared_buffer();
    EXPECT_EQ(zelt_prepared_buffer_length(), 0);
    ASSERT_EQ(zelt_add_prepared_buffer_dyn_data("x"), 1);
    EXPECT_EQ(std::string(zelt_prepared_buffer_get(0), 2), std::string("x\0", 2));
  }
}

// ---- queue buffer ---------------------------------------------------------------------------

// One operation of a sequence: a code offered, or '+' for an unrelated operation.
constexpr char kAnyop = '+';

void Offer(const std::string &ops) {
  for (const char op : ops) {
    if (op == kAnyop) {
      zelt_queue_buffer_anyop();
    } else {
      zelt_queue_buffer_add(op);
    }
  }
}

std::string QueueText() {
  const char *text = zelt_queue_buffer_string();
  return text == nullptr ? std::string("(null)") : std::string(text);
}

TEST_F(RequestBuffersTest, RepeatsNeedTheGapOfUnrelatedOperations) {
  struct Case {
    uint64_t gap;
    std::string ops;
    std::string text;
  };
  const Case cases[] = {
      {2, "aa++ab", "b|a|a|"},
      {0, "aaab", "b|a|a|a|"},
      {1000, "aaaaaa", "a|"},
      {1000, "abab", "b|a|b|a|"},
      // A suppressed repeat restarts the count: the second a is suppressed after one anyop,
      // and the third needs two anyops of its own.
      {2, "a+a+a", "a|"},
      {2, "a+a++a", "a|a|"},
      // The gap is compared unsigned.
      {UINT64_MAX, "a+++++a", "a|"},
      // A different code is always added and restarts the count.
      {2, "a+b+a", "a|b|a|"},
      // The empty text's first character is its NUL: a NUL code is a repeat of it.
      {1, std::string("\0a", 2), "a|"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "gap " << c.gap << " ops " << c.ops);
    zelt_queue_buffer_init(c.gap);
    Offer(c.ops);
    EXPECT_EQ(QueueText(), c.text);
    EXPECT_EQ(zelt_queue_buffer_string_len(), c.text.size());
  }
}

TEST_F(RequestBuffersTest, InitialisationEmptiesTheQueue) {
  zelt_queue_buffer_init(0);
  Offer("abc++");
  zelt_queue_buffer_init(5);
  EXPECT_EQ(QueueText(), "");
  EXPECT_EQ(zelt_queue_buffer_string_len(), 0u);
  // The new gap applies and the anyops before the init are forgotten.
  Offer("aa+++++a");
  EXPECT_EQ(QueueText(), "a|a|");
}

TEST_F(RequestBuffersTest, NothingHappensBeforeInitialisation) {
  EXPECT_EQ(zelt_queue_buffer_string(), nullptr);
  EXPECT_EQ(zelt_queue_buffer_string_len(), 0u);
  zelt_queue_buffer_uppercase_last();
  Offer("ab+c");
  EXPECT_EQ(zelt_queue_buffer_string(), nullptr);
  EXPECT_EQ(zelt_queue_buffer_string_len(), 0u);
  zelt_queue_buffer_init(0);
  Offer("d");
  EXPECT_EQ(QueueText(), "d|");
}

TEST_F(RequestBuffersTest, UppercaseLastChangesOnlyTheNewestCode) {
  struct Case {
    std::string ops;
    std::string text;
  };
  const Case cases[] = {
      {"e", "E|"}, {"ae", "E|a|"}, {"E", "E|"}, {"1", "1|"}, {"", ""},
      {"\xe9", "\xe9|"},  // not a letter in the C locale
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ops);
    zelt_queue_buffer_init(0);
    Offer(c.ops);
    zelt_queue_buffer_uppercase_last();
    EXPECT_EQ(QueueText(), c.text);
    EXPECT_EQ(zelt_queue_buffer_string_len(), c.text.size());
  }
  // The upper-cased code no longer equals the next one offered.
  zelt_queue_buffer_init(100);
  Offer("e");
  zelt_queue_buffer_uppercase_last();
  Offer("e");
  EXPECT_EQ(QueueText(), "e|E|");
}

// What the buffer must hold, by the rules of the flow: newest first, at most 512 codes, a
// repeat of the newest code recorded only after `gap` unrelated operations.
class QueueModel {
 public:
  explicit QueueModel(uint64_t gap) : gap_(gap) {}

  void Apply(char op) {
    if (op == kAnyop) {
      ++anyop_;
      return;
    }
    const char newest = codes_.empty() ? '\0' : codes_.front();
    const bool suppressed = op == newest && anyop_ < gap_;
    anyop_ = 0;
    if (suppressed) return;
    if (codes_.size() == 512) codes_.pop_back();
    codes_.push_front(op);
  }

  std::string Text() const {
    std::string text;
    for (const char c : codes_) {
      text += c;
      text += '|';
    }
    return text;
  }

 private:
  uint64_t gap_;
  uint64_t anyop_ = 0;
  std::deque<char> codes_;  // newest first
};

std::string ModelText(uint64_t gap, const std::string &ops) {
  QueueModel model(gap);
  for (const char op : ops) model.Apply(op);
  return model.Text();
}

// Distinct consecutive codes from a small alphabet, so that every one is recorded.
std::string DistinctCodes(size_t n) {
  std::string ops;
  for (size_t i = 0; i < n; ++i) ops += static_cast<char>('a' + (i * 7) % 26);
  return ops;
}

TEST_F(RequestBuffersTest, BeyondFiveHundredTwelveCodesTheOldestAreDropped) {
  zelt_queue_buffer_init(0);
  const std::string ops = DistinctCodes(600);
  Offer(ops);
  const std::string text = QueueText();
  EXPECT_EQ(text.size(), 1024u);
  EXPECT_EQ(zelt_queue_buffer_string_len(), 1024u);
  EXPECT_EQ(text.back(), '|');
  EXPECT_EQ(text, ModelText(0, ops));
  // Newest first: the last code offered leads; the oldest kept is code 600 - 512.
  EXPECT_EQ(text[0], ops.back());
  EXPECT_EQ(text[1022], ops[600 - 512]);
}

TEST_F(RequestBuffersTest, TheTextMovesBackToTheEndOfTheAreaAndStaysNewestFirst) {
  zelt_queue_buffer_init(1);
  std::string ops;
  for (size_t i = 0; i < 6000; ++i) {
    ops += static_cast<char>('a' + (i * 11) % 26);
    if (i % 5 == 0) ops += static_cast<char>('a' + (i * 11) % 26);  // a suppressed repeat
    if (i % 3 == 0) ops += kAnyop;
  }
  QueueModel model(1);
  int moves = 0;
  const char *previous = zelt_queue_buffer_string();
  for (size_t i = 0; i < ops.size(); ++i) {
    Offer(std::string(1, ops[i]));
    model.Apply(ops[i]);
    const char *now = zelt_queue_buffer_string();
    if (now > previous) ++moves;  // the text only moves towards the area's end when it is moved
    previous = now;
    ASSERT_EQ(std::string(now), model.Text()) << "after operation " << i;
  }
  EXPECT_GE(moves, 2);
  EXPECT_EQ(zelt_queue_buffer_string_len(), 1024u);
}

}  // namespace
}  // namespace zelt
