// Process-wide state of the counters, for tests and for code that reads the tables in place.
//
// One instance in static storage, zero at process start, read through Counters(). Everything
// changes only through the entry points of zelt/stats.h, except ResetCounterState.
#ifndef ZELT_STATS_COUNTERS_INTERNAL_H
#define ZELT_STATS_COUNTERS_INTERNAL_H

#include <cstdint>

#include "zelt/stats.h"

namespace zelt {

inline constexpr int kCounterTableSlots = 1024;

// An open-addressing table of identifiers. slots is indexed by CounterSlotHash and probed
// forward with wrap-around; items lists the claimed slots in the order their identifiers were
// first recorded. A slot is claimed for good (until a reset), and a table with item_count ==
// kCounterTableSlots refuses every charge, so a probe always finds its identifier or a free
// slot.
struct counter_table {
  counter_slot slots[kCounterTableSlots];
  counter_slot *items[kCounterTableSlots];
  int item_count;
};

// The event counters, in the order zelt_packets_stats_by_id numbers them.
enum TrafficCounter : int {
  kPacketsThisRequest = 0,  // packets sent in the current request
  kPacketsTotal = 1,        // packets sent in all
  kRequestInits = 2,        // request initialisations
  kConnections = 3,
  kTrafficCounters = 4,
};

struct CounterState {
  int activity_flag_1;  // counting is active only when both flags are non-zero
  int activity_flag_2;
  counter_table rule_counters;
  counter_table debug_counters;
  int64_t pd_time_total;      // ns charged by zelt_counter_saver_add_pd
  int64_t script_time_total;  // ns charged by zelt_counter_saver_add_script
  int64_t traffic_stats[kTrafficCounters];  // indexed by TrafficCounter
};

// The one instance, private to counters.cc.
const CounterState &Counters();

// Slot of identifier id in a table (0 to 1023), in wrapping 32-bit arithmetic.
constexpr uint32_t CounterSlotHash(uint32_t id) {
  const uint32_t x = id ^ ((id >> 16) - 0x5128012Du);
  const uint32_t y = x ^ 0xFED3AED7u;
  const uint32_t t = ((y >> 8) & (y + 0x1FFu)) & 0x1FFu;
  return ((x ^ 0xF0750u) + 6u * t) & 0x3FFu;
}

// Everything back to its state at process start (inactive, empty, zero).
void ResetCounterState();

}  // namespace zelt

#endif  // ZELT_STATS_COUNTERS_INTERNAL_H
