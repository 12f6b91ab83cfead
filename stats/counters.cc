// Rule timing tables, lap totals and event counters.
//
// Times are unsigned 64-bit nanoseconds of CLOCK_MONOTONIC. Differences and sums are taken in
// unsigned arithmetic and read back as signed, so a start in the future charges a negative span
// and a total wraps instead of overflowing.

#include <time.h>

#include <cstddef>
#include <cstring>

#include "stats/counters_internal.h"
#include "zelt/stats.h"

namespace zelt {

// counter_slot crosses the C API in natural C layout.
static_assert(offsetof(counter_slot, counter_id) == 0);
static_assert(offsetof(counter_slot, elapsed_ns) == 8);
static_assert(sizeof(counter_slot) == 16);

// Checked while compiling, so a changed hash constant stops the build. For id 0 the mixing leaves
// t at 0, and the low ten bits of x ^ 0xF0750 are 0x183, which is 387.
static_assert(CounterSlotHash(301) == 174 && CounterSlotHash(400) == 121 &&
              CounterSlotHash(401) == 114 && CounterSlotHash(1) == 386 &&
              CounterSlotHash(0) == 387);

namespace {

// constinit rules out run-time initialisation, so the zeroed state, with counting off, is in place
// before dynamic initialisers run.
constinit CounterState counter_state = {};

// ------------------------------------------------------------------------------------------
// Internals
// ------------------------------------------------------------------------------------------

bool IsActive() {
  return counter_state.activity_flag_1 != 0 && counter_state.activity_flag_2 != 0;
}

// Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
uint64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A negative span arrives as a huge unsigned value and still subtracts: a total of 100 plus 2^64 -
// 30 gives 70.
void AddNs(int64_t *total, uint64_t span) {
  *total = static_cast<int64_t>(static_cast<uint64_t>(*total) + span);
}

// Charges the time since start to id. Work: one clock read and a forward probe that ends at
// the identifier's slot or the first free one (see counter_table for why one exists).
int AddToTable(counter_table *table, uint32_t id, uint64_t start) {
  // Inactive counting answers 1, just like a successful charge; 0 is reserved for a full table.
  if (!IsActive()) return 1;
  // The probe below has no exit of its own for a full table, so this check must come first. It
  // turns away recorded identifiers too.
  if (table->item_count >= kCounterTableSlots) return 0;
  // Read once before the probe, so the time spent searching is not charged.
  const uint64_t now = NowNs();
  for (uint32_t i = CounterSlotHash(id);; i = (i + 1) % kCounterTableSlots) {
    counter_slot *slot = &table->slots[i];
    if (slot->counter_id == id && id != 0) {
      AddNs(&slot->elapsed_ns, now - start);
      return 1;
    }
    // Slots are not released one by one, so no gap can open in a probe path: the first free slot
    // proves that the identifier is absent.
    if (slot->counter_id == 0) {
      slot->counter_id = id;
      table->items[table->item_count++] = slot;
      AddNs(&slot->elapsed_ns, now - start);
      return 1;
    }
  }
}

// The caller owns the cursor and starts it at 0. It advances only when an item is returned, so a
// refused call leaves it unchanged.
counter_slot *IterateTable(counter_table *table, int *position) {
  if (!IsActive() || position == nullptr) return nullptr;
  if (*position < 0 || *position >= table->item_count) return nullptr;
  return table->items[(*position)++];
}

counter_slot *IndexTable(counter_table *table, int i) {
  if (!IsActive() || i < 0 || i >= table->item_count) return nullptr;
  return table->items[i];
}

// Slots, item list and count must go together. Slot pointers handed out earlier stay valid but now
// read zero.
void ClearTable(counter_table *table) { std::memset(table, 0, sizeof *table); }

// The same reading ends one lap and starts the next, so no time falls between them: mark 100 and
// now 130 add 30 and leave mark at 130.
void AddLap(int64_t *total, uint64_t *mark) {
  if (!IsActive() || mark == nullptr) return;
  const uint64_t now = NowNs();
  AddNs(total, now - *mark);
  *mark = now;
}

}  // namespace

const CounterState &Counters() { return counter_state; }

// Ignores the activity flags and clears them as well, along with the event counters, which
// zelt_counter_saver_reset leaves alone.
void ResetCounterState() { std::memset(&counter_state, 0, sizeof counter_state); }

}  // namespace zelt

// ------------------------------------------------------------------------------------------
// API
// ------------------------------------------------------------------------------------------

using zelt::counter_state;

extern "C" {

void zelt_counter_saver_set_active(int flag1, int flag2) {
  counter_state.activity_flag_1 = flag1;
  counter_state.activity_flag_2 = flag2;
}

int zelt_counter_saver_is_active(void) { return zelt::IsActive() ? 1 : 0; }

// While inactive the mark keeps its old value, so a lap begun before activation is charged from
// whatever the caller had stored there.
void zelt_counter_saver_savetimer(uint64_t *mark) {
  if (zelt::IsActive() && mark != nullptr) *mark = zelt::NowNs();
}

uint64_t zelt_counter_saver_savetimer_alltime(uint64_t *mark) {
  const uint64_t now = zelt::NowNs();
  if (mark != nullptr) *mark = now;
  return now;
}

// Clamped, unlike the table charges: start 130 at time 100 gives 0, not a wrapped difference.
uint64_t zelt_counter_saver_get_differ(uint64_t start) {
  const uint64_t now = zelt::NowNs();
  return start > now ? 0 : now - start;
}

int zelt_counter_saver_add_rule(uint32_t id, uint64_t start) {
  return zelt::AddToTable(&counter_state.rule_counters, id, start);
}

int zelt_dbgcounter_saver_add_rule(uint32_t id, uint64_t start) {
  return zelt::AddToTable(&counter_state.debug_counters, id, start);
}

void zelt_counter_saver_add_pd(uint64_t *mark) { zelt::AddLap(&counter_state.pd_time_total, mark); }

void zelt_counter_saver_add_script(uint64_t *mark) {
  zelt::AddLap(&counter_state.script_time_total, mark);
}

int64_t zelt_counter_saver_global_counter_get(void) { return counter_state.script_time_total; }

int64_t zelt_counter_saver_global_counter_in_pd_get(void) { return counter_state.pd_time_total; }

// Does nothing while inactive, so reset before switching counting off. The flags and event
// counters are kept.
void zelt_counter_saver_reset(void) {
  if (!zelt::IsActive()) return;
  counter_state.pd_time_total = 0;
  counter_state.script_time_total = 0;
  zelt::ClearTable(&counter_state.rule_counters);
  zelt::ClearTable(&counter_state.debug_counters);
}

// Not gated by the flags: the count can be non-zero while iterate and index return null.
int zelt_counter_saver_get_items(void) { return counter_state.rule_counters.item_count; }

int zelt_dbgcounter_saver_get_items(void) { return counter_state.debug_counters.item_count; }

counter_slot *zelt_counter_saver_iterate(int *position) {
  return zelt::IterateTable(&counter_state.rule_counters, position);
}

counter_slot *zelt_dbgcounter_saver_iterate(int *position) {
  return zelt::IterateTable(&counter_state.debug_counters, position);
}

counter_slot *zelt_counter_saver_index(int i) {
  return zelt::IndexTable(&counter_state.rule_counters, i);
}

counter_slot *zelt_dbgcounter_saver_index(int i) {
  return zelt::IndexTable(&counter_state.debug_counters, i);
}

// Starts a new per-request packet count; the overall packet total runs on.
void zelt_packets_stats_rinit(void) {
  counter_state.traffic_stats[zelt::kRequestInits]++;
  counter_state.traffic_stats[zelt::kPacketsThisRequest] = 0;
}

void zelt_packets_stats_new_sent(void) {
  counter_state.traffic_stats[zelt::kPacketsThisRequest]++;
  counter_state.traffic_stats[zelt::kPacketsTotal]++;
}

int64_t zelt_packets_stats_get_rinit_cnt(void) {
  return counter_state.traffic_stats[zelt::kRequestInits];
}

int64_t zelt_packets_stats_by_id(int id) {
  if (id < 0 || id >= zelt::kTrafficCounters) return 0;
  return counter_state.traffic_stats[id];
}

void zelt_connections_stats_new_conn(void) { counter_state.traffic_stats[zelt::kConnections]++; }

int64_t zelt_connections_stats_get_total(void) {
  return counter_state.traffic_stats[zelt::kConnections];
}

}  // extern "C"
