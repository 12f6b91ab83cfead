/*
 * Counters and statistics: where the detection engine spends its time, and traffic events.
 *
 * Two time tables (the rule counters and the debug counters) accumulate nanoseconds per
 * identifier; two lap totals accumulate the time of combined-database checks and of script
 * checks. Those record only while counting is active, that is while both activity flags are
 * non-zero (both are 0 at start). Four event counters always count.
 *
 * Times are nanoseconds of CLOCK_MONOTONIC as one 64-bit value (seconds * 1000000000 +
 * nanoseconds). A piece of work is timed by setting a mark to 0, calling
 * zelt_counter_saver_savetimer on it, doing the work, then charging it with
 * zelt_counter_saver_add_rule (identifier, mark).
 *
 * All state is process-wide static storage, unlocked; nothing is allocated.
 */
#ifndef ZELT_STATS_H
#define ZELT_STATS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One slot of a time table. counter_id 0 marks an empty slot and is not a valid identifier. */
typedef struct counter_slot {
  uint32_t counter_id;
  int64_t elapsed_ns;
} counter_slot;

/* ---- activity --------------------------------------------------------------------------- */

void zelt_counter_saver_set_active(int flag1, int flag2);
/* 1 when both flags are non-zero, else 0. */
int zelt_counter_saver_is_active(void);

/* ---- timing ----------------------------------------------------------------------------- */

/* Stores the current time in *mark while counting is active; otherwise leaves it alone. */
void zelt_counter_saver_savetimer(uint64_t *mark);
/* Stores the current time in *mark (when mark is not NULL), active or not, and returns it. */
uint64_t zelt_counter_saver_savetimer_alltime(uint64_t *mark);
/* Current time minus start; 0 when start is later than now. */
uint64_t zelt_counter_saver_get_differ(uint64_t start);

/* Charges (now - start), a signed difference, to id in the rule counters (the debug counters
 * for the dbg twin). Returns 1 when charged or counting is inactive; 0 when the table already
 * holds 1024 identifiers, in which case nothing is charged, not even to a recorded identifier,
 * until the next reset. Costs one clock read and a short probe. */
int zelt_counter_saver_add_rule(uint32_t id, uint64_t start);
int zelt_dbgcounter_saver_add_rule(uint32_t id, uint64_t start);

/* Lap timers: while active, add (now - *mark) to the combined-database total (the script total
 * for add_script) and restart the lap: *mark = now. */
void zelt_counter_saver_add_pd(uint64_t *mark);
void zelt_counter_saver_add_script(uint64_t *mark);
/* The script total and the combined-database total, in nanoseconds. */
int64_t zelt_counter_saver_global_counter_get(void);
int64_t zelt_counter_saver_global_counter_in_pd_get(void);

/* While active, clears both tables and both lap totals; while inactive, does nothing. */
void zelt_counter_saver_reset(void);

/* ---- reading the tables ----------------------------------------------------------------- */

/* Number of identifiers recorded, 0 to 1024. */
int zelt_counter_saver_get_items(void);
int zelt_dbgcounter_saver_get_items(void);
/* While active, the slot at *position in first-recorded order, advancing *position; NULL (and
 * *position unchanged) when inactive, position is NULL or out of range. A walk starts at 0. */
counter_slot *zelt_counter_saver_iterate(int *position);
counter_slot *zelt_dbgcounter_saver_iterate(int *position);
/* While active, recorded slot i (0 to items - 1); otherwise NULL. */
counter_slot *zelt_counter_saver_index(int i);
counter_slot *zelt_dbgcounter_saver_index(int i);

/* ---- event counters (never gated by the activity flags) --------------------------------- */

/* A request begins: one more request initialisation, packets of the current request back to 0. */
void zelt_packets_stats_rinit(void);
/* One packet sent: counts in the current request and in all. */
void zelt_packets_stats_new_sent(void);
int64_t zelt_packets_stats_get_rinit_cnt(void);
/* Event counter id: 0 packets sent in the current request, 1 packets sent in all, 2 request
 * initialisations, 3 connections. 0 for any other id. */
int64_t zelt_packets_stats_by_id(int id);
void zelt_connections_stats_new_conn(void);
int64_t zelt_connections_stats_get_total(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_STATS_H */
