/*
 * Drives the counters through their C entry points and, where slot placement matters, looks into
 * the live tables through Counters(). The state is shared by the whole process, so the fixture
 * resets it around each test, and a test that needs counting must switch it on itself. Exact times
 * cannot be predicted, so spans are bracketed between clock readings taken before and after a
 * call, or compared with the mark that the call wrote back. Charges that pass start 0 are there
 * for identity, order or slot, not for their elapsed time.
 */
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stats/counters_internal.h"
#include "zelt/stats.h"

namespace {

using zelt::Counters;

class CountersTest : public ::testing::Test {
 protected:
  // The reset clears the activity flags too, so a test body starts with counting off.
  void SetUp() override { zelt::ResetCounterState(); }
  void TearDown() override { zelt::ResetCounterState(); }

  static void Activate() { zelt_counter_saver_set_active(1, 1); }

  // Pointer subtraction counts in slots, not bytes, and is valid only for a slot of the rule
  // table; a debug slot belongs to another array.
  static long SlotIndex(const counter_slot *slot) {
    return slot - Counters().rule_counters.slots;
  }

  // Charges id with the given start and returns the span it can have added: [low, high].
  static std::pair<int64_t, int64_t> ChargeRule(uint32_t id, uint64_t start) {
    // The charge reads the same monotonic clock between these two readings, so its span cannot
    // fall outside the returned bounds.
    const uint64_t before = zelt_counter_saver_savetimer_alltime(nullptr);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and needs a
    // void function.
    EXPECT_EQ(zelt_counter_saver_add_rule(id, start), 1);
    const uint64_t after = zelt_counter_saver_savetimer_alltime(nullptr);
    // For a start in the future the unsigned differences wrap, and the casts turn them into
    // negative bounds.
    return {static_cast<int64_t>(before - start), static_cast<int64_t>(after - start)};
  }
};

TEST_F(CountersTest, ActiveOnlyWhenBothFlagsAreSet) {
  struct Case {
    int flag1, flag2, active;
  };
  // The last case shows that a flag counts as set when it is non-zero, negative values included.
  const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {-3, 7, 1}};
  EXPECT_EQ(zelt_counter_saver_is_active(), 0);  // inactive at start
  for (const Case &c : cases) {
    zelt_counter_saver_set_active(c.flag1, c.flag2);
    EXPECT_EQ(zelt_counter_saver_is_active(), c.active) << c.flag1 << "," << c.flag2;
  }
}

TEST_F(CountersTest, InactiveCountingTouchesNothing) {
  // One flag set and one clear, so the checks below cover the half-enabled state.
  zelt_counter_saver_set_active(1, 0);
  uint64_t mark = 0;
  zelt_counter_saver_savetimer(&mark);
  EXPECT_EQ(mark, 0u);
  // 1 here does not mean recorded; the item counts below show that nothing was stored.
  EXPECT_EQ(zelt_counter_saver_add_rule(7, 0), 1);
  EXPECT_EQ(zelt_dbgcounter_saver_add_rule(7, 0), 1);
  EXPECT_EQ(zelt_counter_saver_get_items(), 0);
  EXPECT_EQ(zelt_dbgcounter_saver_get_items(), 0);
  // With mark at 0 a charge would add the whole clock reading, so totals still at 0 show that the
  // laps were skipped.
  zelt_counter_saver_add_pd(&mark);
  zelt_counter_saver_add_script(&mark);
  EXPECT_EQ(mark, 0u);
  EXPECT_EQ(zelt_counter_saver_global_counter_get(), 0);
  EXPECT_EQ(zelt_counter_saver_global_counter_in_pd_get(), 0);

  // Recorded items become unreadable once counting stops.
  Activate();
  ASSERT_EQ(zelt_counter_saver_add_rule(7, 0), 1);
  zelt_counter_saver_set_active(0, 1);
  int position = 0;
  EXPECT_EQ(zelt_counter_saver_iterate(&position), nullptr);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(zelt_counter_saver_index(0), nullptr);
  // The item count ignores the flags, so the record is seen to survive even though it cannot be
  // fetched.
  EXPECT_EQ(zelt_counter_saver_get_items(), 1);
}

TEST_F(CountersTest, TimersReadTheMonotonicClock) {
  uint64_t mark = 0;
  const uint64_t now = zelt_counter_saver_savetimer_alltime(&mark);  // inactive: still stores
  EXPECT_EQ(mark, now);
  EXPECT_NE(now, 0u);
  Activate();
  uint64_t active_mark = 0;
  zelt_counter_saver_savetimer(&active_mark);
  EXPECT_GE(active_mark, now);
  // The right-hand reading is taken after active_mark was stored, which closes the bracket that
  // the line above opened with now.
  EXPECT_LE(active_mark, zelt_counter_saver_savetimer_alltime(nullptr));

  const uint64_t before = zelt_counter_saver_savetimer_alltime(nullptr);
  // The start lies 5000 ns before a reading already taken, so the span is at least 5000 however
  // fast the calls are.
  const uint64_t span = zelt_counter_saver_get_differ(before - 5000);
  EXPECT_GE(span, 5000u);
  EXPECT_LE(span, zelt_counter_saver_savetimer_alltime(nullptr) - before + 5000);
  // 1000000000000 ns is 1000 s ahead, too far for the clock to reach during the test.
  EXPECT_EQ(zelt_counter_saver_get_differ(before + 1000000000000ull), 0u);  // start in future
  EXPECT_EQ(zelt_counter_saver_get_differ(UINT64_MAX), 0u);
}

TEST_F(CountersTest, SlotHashPlacesIdentifiers) {
  struct Case {
    uint32_t id;
    long slot;
  };
  // These four hash to different slots, so each lands on its own hash slot with no probing,
  // whatever the order.
  const Case cases[] = {{301, 174}, {400, 121}, {401, 114}, {1, 386}};
  Activate();
  for (const Case &c : cases) {
    ASSERT_EQ(zelt_counter_saver_add_rule(c.id, 0), 1);
    // A new identifier is appended to the item list, so the last index is the one just charged.
    const counter_slot *slot = zelt_counter_saver_index(zelt_counter_saver_get_items() - 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->counter_id, c.id);
    EXPECT_EQ(SlotIndex(slot), c.slot) << c.id;
  }
  EXPECT_EQ(zelt::CounterSlotHash(0), 387u);
}

TEST_F(CountersTest, CollidingIdentifiersProbeForwardAndWrap) {
  // 528 and 1552 both hash to slot 1023; 387 hashes to 0.
  ASSERT_EQ(zelt::CounterSlotHash(528), 1023u);
  ASSERT_EQ(zelt::CounterSlotHash(1552), 1023u);
  ASSERT_EQ(zelt::CounterSlotHash(387), 0u);
  Activate();
  // The order matters: 528 takes slot 1023, 1552 finds it taken and wraps to 0, and 387, whose own
  // slot is 0, is pushed on to 1.
  const uint32_t ids[] = {528, 1552, 387};
  const long expected_slots[] = {1023, 0, 1};
  for (uint32_t id : ids) ASSERT_EQ(zelt_counter_saver_add_rule(id, 0), 1);
  ASSERT_EQ(zelt_counter_saver_get_items(), 3);
  for (int i = 0; i < 3; ++i) {
    const counter_slot *slot = zelt_counter_saver_index(i);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->counter_id, ids[i]);
    EXPECT_EQ(SlotIndex(slot), expected_slots[i]);
  }
  // A recorded identifier is found again past the collision, not given a new slot.
  ASSERT_EQ(zelt_counter_saver_add_rule(387, 0), 1);
  // 387 starts at slot 0, passes 1552 there and matches at slot 1, so the count stays at 3.
  EXPECT_EQ(zelt_counter_saver_get_items(), 3);
}

TEST_F(CountersTest, RepeatedChargesAccumulateInOneItem) {
  Activate();
  const uint64_t t0 = zelt_counter_saver_savetimer_alltime(nullptr);
  // Both starts are set back from one reading, 1000 ns and 2000000 ns, so the two charges differ
  // clearly in size.
  const auto first = ChargeRule(42, t0 - 1000);
  const auto second = ChargeRule(42, t0 - 2000000);
  ASSERT_EQ(zelt_counter_saver_get_items(), 1);
  const counter_slot *slot = zelt_counter_saver_index(0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->counter_id, 42u);
  // The slot holds the sum of two spans, so its limits are the sums of the two lower and the two
  // upper bounds.
  EXPECT_GE(slot->elapsed_ns, first.first + second.first);
  EXPECT_LE(slot->elapsed_ns, first.second + second.second);

  // A start in the future charges a negative span: it is not clamped.
  const uint64_t later = zelt_counter_saver_savetimer_alltime(nullptr) + 1000000000000ull;
  const auto negative = ChargeRule(43, later);
  const counter_slot *neg = zelt_counter_saver_index(1);
  ASSERT_NE(neg, nullptr);
  // The start is 1000 s ahead, so the stored value is close to -1000000000000 ns; a clamped charge
  // would give 0.
  EXPECT_LT(neg->elapsed_ns, 0);
  EXPECT_GE(neg->elapsed_ns, negative.first);
  EXPECT_LE(neg->elapsed_ns, negative.second);
}

// Identifier 0 marks an empty slot, so its slot is never found as recorded: every charge to it
// takes the slot as a free one again and records one more item, each naming that same slot.
TEST_F(CountersTest, IdentifierZeroIsRecordedAgainOnEveryCharge) {
  Activate();
  ASSERT_EQ(zelt_counter_saver_add_rule(0, 0), 1);
  ASSERT_EQ(zelt_counter_saver_add_rule(0, 0), 1);
  EXPECT_EQ(zelt_counter_saver_get_items(), 2);
  const counter_slot *first = zelt_counter_saver_index(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->counter_id, 0u);
  EXPECT_EQ(SlotIndex(first), zelt::CounterSlotHash(0));
  EXPECT_EQ(zelt_counter_saver_index(1), first);
  // A later identifier is recorded as usual after them.
  ASSERT_EQ(zelt_counter_saver_add_rule(5, 0), 1);
  EXPECT_EQ(zelt_counter_saver_get_items(), 3);
}

TEST_F(CountersTest, IterateWalksInFirstRecordedOrder) {
  Activate();
  // The identifiers are deliberately not in ascending order, so a walk sorted by identifier would
  // fail the comparison.
  const uint32_t ids[] = {900, 3, 301, 77, 400};
  for (uint32_t id : ids) ASSERT_EQ(zelt_counter_saver_add_rule(id, 0), 1);
  ASSERT_EQ(zelt_counter_saver_add_rule(3, 0), 1);  // a repeat keeps its place
  std::vector<uint32_t> walked;
  int position = 0;
  // The walk ends on the null returned at the end of the list. That last call does not advance the
  // cursor, which is why position is 5 and not 6.
  while (const counter_slot *slot = zelt_counter_saver_iterate(&position)) {
    walked.push_back(slot->counter_id);
  }
  EXPECT_EQ(walked, std::vector<uint32_t>(std::begin(ids), std::end(ids)));
  EXPECT_EQ(position, 5);
  EXPECT_EQ(zelt_counter_saver_index(5), nullptr);  // i == item_count
  EXPECT_EQ(zelt_counter_saver_index(-1), nullptr);
  // A negative cursor is refused and left as it is, not moved up to 0.
  int negative = -1;
  EXPECT_EQ(zelt_counter_saver_iterate(&negative), nullptr);
  EXPECT_EQ(negative, -1);
  EXPECT_EQ(zelt_counter_saver_iterate(nullptr), nullptr);
}

TEST_F(CountersTest, FullTableRefusesEveryCharge) {
  Activate();
  // Starts at 1 because 0 marks a free slot. 1024 distinct identifiers claim all 1024 slots,
  // however they collide.
  for (uint32_t id = 1; id <= 1024; ++id) ASSERT_EQ(zelt_counter_saver_add_rule(id, 0), 1);
  ASSERT_EQ(zelt_counter_saver_get_items(), 1024);
  const counter_slot *first = zelt_counter_saver_index(0);
  ASSERT_NE(first, nullptr);
  // Kept so that the refused charge to identifier 1 can be shown to add no time.
  const int64_t before = first->elapsed_ns;

  EXPECT_EQ(zelt_counter_saver_add_rule(1025, 0), 0);  // new identifier
  EXPECT_EQ(zelt_counter_saver_add_rule(1, 0), 0);     // recorded identifier
  EXPECT_EQ(first->elapsed_ns, before);
  EXPECT_EQ(zelt_counter_saver_get_items(), 1024);
  // The last valid index holds the last identifier recorded, although its slot depends on the
  // hash.
  EXPECT_EQ(zelt_counter_saver_index(1023)->counter_id, 1024u);
  // The debug counters are a separate table and still record.
  EXPECT_EQ(zelt_dbgcounter_saver_add_rule(1025, 0), 1);
  EXPECT_EQ(zelt_dbgcounter_saver_get_items(), 1);

  // Counting is still active, so this reset takes effect and the identifier refused above is
  // accepted.
  zelt_counter_saver_reset();
  EXPECT_EQ(zelt_counter_saver_add_rule(1025, 0), 1);
  EXPECT_EQ(zelt_counter_saver_get_items(), 1);
}

TEST_F(CountersTest, DebugCountersAreSeparateFromRuleCounters) {
  Activate();
  ASSERT_EQ(zelt_counter_saver_add_rule(10, 0), 1);
  ASSERT_EQ(zelt_dbgcounter_saver_add_rule(20, 0), 1);
  ASSERT_EQ(zelt_dbgcounter_saver_add_rule(30, 0), 1);
  EXPECT_EQ(zelt_counter_saver_get_items(), 1);
  EXPECT_EQ(zelt_dbgcounter_saver_get_items(), 2);
  int position = 0;
  // Both calls share one cursor, so b is the item after a.
  const counter_slot *a = zelt_dbgcounter_saver_iterate(&position);
  const counter_slot *b = zelt_dbgcounter_saver_iterate(&position);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->counter_id, 20u);
  EXPECT_EQ(b->counter_id, 30u);
  EXPECT_EQ(zelt_dbgcounter_saver_iterate(&position), nullptr);
  // Index and iterate hand out the same slot pointer, not copies.
  EXPECT_EQ(zelt_dbgcounter_saver_index(1), b);
  EXPECT_EQ(zelt_dbgcounter_saver_index(2), nullptr);
  EXPECT_EQ(zelt_counter_saver_index(0)->counter_id, 10u);
}

TEST_F(CountersTest, LapTimersChargeEachStretchAndRestart) {
  Activate();
  using LapFn = void (*)(uint64_t *);
  using TotalFn = int64_t (*)(void);
  // Pairs a lap function with the total it must change and the total it must leave alone.
  struct Lap {
    LapFn add;
    TotalFn total;
    TotalFn other;
  };
  const Lap laps[] = {
      {zelt_counter_saver_add_pd, zelt_counter_saver_global_counter_in_pd_get,
       zelt_counter_saver_global_counter_get},
      {zelt_counter_saver_add_script, zelt_counter_saver_global_counter_get,
       zelt_counter_saver_global_counter_in_pd_get},
  };
  for (const Lap &lap : laps) {
    // Gives the second lap function zero totals as well; the flags are cleared with them, so
    // counting is switched on again.
    zelt::ResetCounterState();
    Activate();
    uint64_t mark = 0;
    zelt_counter_saver_savetimer(&mark);
    // Saved because the lap call overwrites mark with its own clock reading.
    const uint64_t start = mark;
    lap.add(&mark);
    const uint64_t first_lap_end = mark;
    EXPECT_GE(first_lap_end, start);
    // Exact equality is possible here: mark now holds the very reading that the charge was
    // computed from.
    EXPECT_EQ(lap.total(), static_cast<int64_t>(first_lap_end - start));
    mark -= 3000;  // pretend the second stretch began 3 us before the lap restarted
    lap.add(&mark);
    // The first lap adds first_lap_end - start and the second adds mark - (first_lap_end - 3000);
    // first_lap_end cancels out, leaving mark - start + 3000.
    EXPECT_EQ(lap.total(), static_cast<int64_t>(mark - start + 3000));
    EXPECT_GE(mark, first_lap_end);
    EXPECT_EQ(lap.other(), 0);
  }
}

TEST_F(CountersTest, ResetClearsOnlyWhileActive) {
  Activate();
  ASSERT_EQ(zelt_counter_saver_add_rule(5, 0), 1);
  ASSERT_EQ(zelt_dbgcounter_saver_add_rule(6, 0), 1);
  uint64_t pd = 1, script = 1;  // long ago: totals become large and non-zero
  zelt_counter_saver_add_pd(&pd);
  zelt_counter_saver_add_script(&script);
  zelt_packets_stats_new_sent();
  const int64_t pd_total = zelt_counter_saver_global_counter_in_pd_get();
  // The total must be non-zero, or the later equality could not tell an ignored reset from one
  // that cleared it.
  ASSERT_GT(pd_total, 0);

  // The reset that follows is made with counting off and must change nothing; counting is then
  // restored so that the next one works.
  zelt_counter_saver_set_active(0, 0);
  zelt_counter_saver_reset();
  Activate();
  EXPECT_EQ(zelt_counter_saver_get_items(), 1);
  EXPECT_EQ(zelt_dbgcounter_saver_get_items(), 1);
  EXPECT_EQ(zelt_counter_saver_global_counter_in_pd_get(), pd_total);

  zelt_counter_saver_reset();
  EXPECT_EQ(zelt_counter_saver_get_items(), 0);
  EXPECT_EQ(zelt_dbgcounter_saver_get_items(), 0);
  // Counting is active here, so null means the table is empty.
  EXPECT_EQ(zelt_counter_saver_index(0), nullptr);
  EXPECT_EQ(zelt_counter_saver_global_counter_get(), 0);
  EXPECT_EQ(zelt_counter_saver_global_counter_in_pd_get(), 0);
  // Looks at the slot itself, since a zero item count would not reveal an old identifier or time
  // left in it.
  EXPECT_EQ(Counters().rule_counters.slots[zelt::CounterSlotHash(5)].counter_id, 0u);
  EXPECT_EQ(Counters().rule_counters.slots[zelt::CounterSlotHash(5)].elapsed_ns, 0);
  EXPECT_EQ(zelt_packets_stats_by_id(1), 1);  // event counters are not reset
}

TEST_F(CountersTest, EventCountersAlwaysCount) {
  // These packets precede the request start, which zeroes the per-request count but keeps the
  // total at 2.
  zelt_packets_stats_new_sent();
  zelt_packets_stats_new_sent();
  zelt_packets_stats_rinit();
  EXPECT_EQ(zelt_packets_stats_by_id(0), 0);
  EXPECT_EQ(zelt_packets_stats_by_id(1), 2);
  EXPECT_EQ(zelt_packets_stats_get_rinit_cnt(), 1);
  EXPECT_EQ(zelt_packets_stats_by_id(2), 1);

  zelt_packets_stats_new_sent();
  zelt_connections_stats_new_conn();
  zelt_connections_stats_new_conn();
  zelt_connections_stats_new_conn();
  // Only the packet sent after the request start counts here, while the total has reached 3.
  EXPECT_EQ(zelt_packets_stats_by_id(0), 1);
  EXPECT_EQ(zelt_packets_stats_by_id(1), 3);
  EXPECT_EQ(zelt_connections_stats_get_total(), 3);
  EXPECT_EQ(zelt_packets_stats_by_id(3), 3);
  EXPECT_EQ(zelt_packets_stats_by_id(4), 0);  // outside the four counters
  EXPECT_EQ(zelt_packets_stats_by_id(-1), 0);
  EXPECT_EQ(zelt_counter_saver_is_active(), 0);  // all of it while counting is inactive
}

}  // namespace
