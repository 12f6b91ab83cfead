/*
 * Request buffers: two fixed, statically allocated buffers that the caller fills while a
 * request runs.
 *
 * The prepared buffer is a table of up to 100 texts of at most 4095 characters: first the
 * request data (slots 0 to 79), then, after a fix point, dynamic data (up to slot 99), which
 * can be dropped back to the fix point.
 *
 * The queue buffer builds the flow of the request in the form the chain checks take: one
 * one-character call code per zelt_queue_buffer_add, newest first, each code followed by '|'
 * ("b|a|a|"), at most 512 codes (1024 characters). A code equal to the newest one is added
 * again only after at least the repeat gap of unrelated operations (zelt_queue_buffer_anyop).
 *
 * Neither buffer allocates; both are process-wide and unlocked. Adding a code costs constant
 * time, except an occasional move of at most 1025 bytes.
 */
#ifndef ZELT_BUFFERS_H
#define ZELT_BUFFERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- prepared buffer -------------------------------------------------------------------- */

#define ZELT_PREPARED_SLOTS 100
#define ZELT_PREPARED_REQ_SLOTS 80
#define ZELT_PREPARED_SLOT_SIZE 4096

/* Zeroes all 100 slots; no slot in use, not fixed. */
void zelt_clear_prepared_buffer(void);

/* Copies text (at most 4095 characters, NUL-padded) into the next slot. 1 added; 0 for NULL;
 * -1 when 80 slots (request data) or 100 slots (dynamic data) are already in use. */
int zelt_add_prepared_buffer_req_data(const char *text);
int zelt_add_prepared_buffer_dyn_data(const char *text);

/* Fixes the slots in use as request data; returns their number. */
int zelt_fix_prepared_buffer(void);

/* Drops the dynamic data: back to the fixed number of slots (0 when never fixed), returned. */
int zelt_restore_buffer_for_dynamic(void);

/* The number of fixed slots; 0 when not fixed. */
int zelt_is_prepared_buffer_fixed(void);

/* The number of slots in use, 0 to 100. */
int zelt_prepared_buffer_length(void);

/* The text of slot index for 0 <= index < zelt_prepared_buffer_length(), else NULL. */
const char *zelt_prepared_buffer_get(int index);

/* ---- queue buffer ----------------------------------------------------------------------- */

#define ZELT_QUEUE_AREA_SIZE 4048
#define ZELT_QUEUE_MAX_CODES 512

/* Empties the flow and sets the repeat gap. Must come before any code is added. */
void zelt_queue_buffer_init(uint64_t repeat_gap);

/* Notes one unrelated operation since the last code was offered. */
void zelt_queue_buffer_anyop(void);

/* Offers call code: it is prepended with its '|' unless it equals the newest code and fewer
 * than repeat-gap unrelated operations were noted since the last code was offered (either way
 * the count of those operations restarts at 0). Beyond 512 codes the oldest is dropped. Does
 * nothing before zelt_queue_buffer_init. */
void zelt_queue_buffer_add(char code);

/* The flow text, newest code first, writable in place (a matching rule upper-cases its first
 * byte); NULL before zelt_queue_buffer_init. */
char *zelt_queue_buffer_string(void);

/* The flow's length in bytes; 0 before zelt_queue_buffer_init. */
uint64_t zelt_queue_buffer_string_len(void);

/* Replaces the newest code by its upper-case form (toupper); does nothing before
 * zelt_queue_buffer_init. The empty flow's NUL stays a NUL. */
void zelt_queue_buffer_uppercase_last(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_BUFFERS_H */
