/*
 * Combined-database check: whether one PHP function call matches a detection chain of the
 * loaded combined database (zelt/combined.h), and the request-initialisation checks.
 *
 * A check builds a condition set of state_words 64-bit words on the stack: it starts from the
 * database's initial set, runs the function's scanners over the flow, the parameters of the
 * hooked call (zelt/params.h) and the current script name (zelt/settings.h) - a match sets a
 * bit, some after confirmation by a compiled regular expression - and runs fixed tests (mail
 * heuristic, open mode, danger-marked files, exclusion list). Then the function's filters clear
 * bits, and the first chain whose group, level and whitelist conditions pass and whose required
 * bits are all present is the verdict, reported in a chain_result (zelt/chain.h) with the same
 * field rules as the legacy chain check.
 *
 * Condition-set bits of word 0 with fixed roles: 0x2 allows the fallback to the per-script
 * rules (every filter that fires clears it); 0x4, 0x8, 0x10 are copied from function_flags;
 * 0x80 and 0x100 are set and cleared by an exclusion-list match on a parameter, 0x200 cleared
 * by one on the script name; 0x400 a domain black-list match; 0x800 the mail heuristic; 0x1000
 * cleared when the open-mode function's parameter 1 is "r" or "rb"; 0x2000 a danger-marked
 * file; 0x4000 a danger-marked file or the exclusion-list check.
 *
 * Records (pd_function_rule, pd_chain) lie in the read-only mapping of the loaded database and
 * are opaque here; they are valid until the database is released. The check allocates nothing:
 * the set (at most 4096 words, 32 KiB) and a 256-byte domain buffer are on the stack, and every
 * scanner, pattern and record is used in place. All scans share the database's one scratch, so
 * checks run one at a time per process.
 */
#ifndef ZELT_COMBINED_CHECK_H
#define ZELT_COMBINED_CHECK_H

#include <stdint.h>

#include "zelt/chain.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The rules of one hooked function and one detection chain, inside the mapping. */
typedef struct pd_function_rule pd_function_rule;
typedef struct pd_chain pd_chain;

/* The context handed with every scan to its match callback. */
typedef struct scan_context {
  uint64_t *condition_set; /* the set of the current check */
  const char *buffer;      /* the bytes being scanned */
  uint64_t length;         /* their number */
} scan_context;

/* ---- scan callbacks (Hyperscan match-event handlers) ----------------------------------- */

/* Each receives a match identifier and a scan_context; from, to and flags are not used. An
 * identifier below the database's confirm_base stands as it is. One from confirm_base upward
 * stands only when its confirmation entry exists, is intact, and its compiled pattern matches
 * the context's buffer anchored at its start; a match that does not stand changes nothing and
 * returns 0, and so does every match while no combined database is loaded. */

/* Sets bit b of the set: the identifier, or the confirmation entry's bit. A bit beyond the set
 * (64 x state_words) is not set. Returns 0. */
int match_set_index(unsigned int id, unsigned long long from, unsigned long long to,
                    unsigned int flags, void *context);
/* Word 0: clears 0x100 and sets 0x80; returns -3, which stops the scan. */
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from,
                                      unsigned long long to, unsigned int flags, void *context);
/* Word 0: clears 0x200; returns 0. */
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from,
                                        unsigned long long to, unsigned int flags, void *context);
/* Word 0: sets 0x400; returns -3, which stops the scan. */
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from,
                                          unsigned long long to, unsigned int flags,
                                          void *context);

/* ---- checks ----------------------------------------------------------------------------- */

/* The core of the check for rule (a record of the loaded mapping) over buffer (length bytes;
 * only the low 32 bits reach the scanner): builds the condition set, runs the filters, and
 * returns the first chain, in list order, whose group applies (group_key non-zero and equal to
 * its group_id, or its group_default non-zero), whose chain_level is at least min_level, whose
 * mask bits are all in the set and whose chain_id is not whitelisted (zelt/whitelist.h). When
 * none passes, stores word 0 of the final set in *out (out may be NULL) and returns NULL. With
 * no combined database loaded, or rule NULL, returns NULL and leaves *out alone. */
const pd_chain *match_rules(const pd_function_rule *rule, const char *buffer, uint64_t length,
                            int min_level, int group_key, uint64_t *out);

/* Clears *result and checks the call of rule's function with flow (writable, NUL-terminated;
 * the per-script rules may upper-case its first byte), charging the time to counter 400 +
 * rule's letter (signed). A selected chain gives result 1, the common recognizer, its chain_id
 * and chain_name (NULL when none), category 1 for chain_kind 1 or a chain_id from 80000 to
 * 119999, overridden by 2 when the chain requires 0x4000 and its kind is not 4; when it requires
 * any of 0x7DE8 in word 0 the newest code of the queue buffer is upper-cased
 * (zelt_queue_buffer_uppercase_last). No chain, and 0x2 still set: the per-script rules
 * (zelt_script_default_recognizer) are tried and a matching rule fills the result as in the
 * legacy chain check. Then the internal and log recognizers apply as there. */
void zelt_pd_database_check(chain_result *result, const pd_function_rule *rule, char *flow,
                            uint64_t flow_length, int log_mode, int min_level, int group_key);

/* 0 when no combined database is loaded (result untouched). Otherwise 1: when the header has a
 * request-initialisation rule, it is checked with match_rules, timed as counter 301, and a
 * selected chain fills *result as in zelt_pd_database_check (without upper-casing, fallback,
 * internal or log handling). *result is not cleared first. */
int zelt_pd_database_check_rinit(chain_result *result, int min_level, int group_key,
                                 const char *flow, uint64_t flow_length);

/* The request-initialisation check: clears *result; with the combined database loaded, checks
 * its request-initialisation rule with the empty flow; otherwise walks the legacy groups
 * entered by group_key and tries, in order, only the rules marked RULE_FLAG_REQUEST_INIT whose
 * rule_level is at least min_level. A legacy rule matches when its script condition holds,
 * target_path is not a target (zelt_target_detection_by_map_reverse) and either its flow_mark
 * is 1 or the false-positive table (its own when it has entries, else the database's) does not
 * list the empty subject; every rule tried is timed. Then the internal and log recognizers
 * apply as in zelt_check_chain. */
void zelt_check_chain_rinit(chain_result *result, int log_mode, int min_level, int group_key,
                            const char *target_path);

/* The func_info of rule in out[0..2]: its letter; 'd' when function_flags is not 0, else '0';
 * '0' + 16 when function_flags has any of 0x7DE8, + 16 when it has 0x1 ('0', '@' or 'P'). */
void zelt_pd_database_make_info(const pd_function_rule *rule, char out[3]);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_COMBINED_CHECK_H */
