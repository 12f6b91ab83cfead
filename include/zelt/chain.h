/*
 * Chain check, result record and per-script rules.
 *
 * The chain check decides whether one PHP function call matches a rule (a chain) of the loaded
 * legacy database: it tries the rules of the selected rule groups in database order with the
 * rule matcher (zelt/matcher.h), then the rules bound to the current script and to every script
 * ("*"), and reports the first match in a caller-owned chain_result.
 *
 * Per-script rules live in "phpvarnok.compiled.rules/" under the installed base directory
 * (zelt/settings.h): an index "autorules.slistdump" (mapped dump) or "autorules.slist" (arena
 * dump) whose root is a typed_map of script key -> base-name text, and per key the files base +
 * ".sruledump" or base + ".srule" whose root is the first chain_rule of the key's list. They are
 * loaded lazily, once per key, and cached until zelt_reset_script_rules.
 *
 * All state is process-wide and unlocked, except the RCE-logger mode, which is per thread.
 */
#ifndef ZELT_CHAIN_H
#define ZELT_CHAIN_H

#include <stdint.h>

#include "zelt/database.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result record ---------------------------------------------------------------------- */

/* recognizer codes of a chain_result; 0 means no verdict. */
#define RECOGNIZER_LOG 2      /* nothing matched and log mode was asked for */
#define RECOGNIZER_COMMON 4   /* a rule matched */
#define RECOGNIZER_INTERNAL 5 /* a rule of chain id 120000 or more, or RCE-logger mode */

/* The verdict of a chain check, owned by the caller and cleared whole by each check. */
typedef struct chain_result {
  int32_t result;              /* 1 a rule matched or the log default applied, 0 nothing found */
  int32_t recognizer;          /* 0 or RECOGNIZER_* */
  int32_t chain_id;            /* low 32 bits of the matched rule's rule_id; 0 when none */
  uint32_t aux_code;           /* always 0 */
  const char *rule_text;       /* the matched rule's rule_info; NULL when none */
  const char *recognizer_name; /* "Log recognizer", "Common recognizer", "Internal recognizer"
                                  or NULL when recognizer is 0; static text */
  int32_t chain_category;      /* 0, 1 or 2, derived from the matched rule */
} chain_result;

/* ---- chain check ------------------------------------------------------------------------ */

/* Clears *result, then walks the rule groups of global_copy_root in list order, entering a
 * group when group_key is non-zero and equals its group_id (a negative key equals none) or when
 * its group_default is non-zero. In an entered group each rule whose rule_level is at least
 * min_level and whose rule_flags lacks RULE_FLAG_REQUEST_INIT is timed (zelt/stats.h) and tried;
 * the first match ends the walk. Without a group match the per-script rules are tried
 * (zelt_script_default_recognizer). A match gives result 1, the common recognizer (the internal
 * one for a chain id of 120000 or more, or in RCE-logger mode), the chain id, the rule's text
 * and its category: 1 for rule_kind 1 or a rule_id from 80000 to 119999, overridden by 2 for
 * rule_type 2 unless rule_kind is 4. When nothing matched and log_mode is non-zero the verdict
 * is result 1 with the log recognizer. With no database loaded (global_copy_root NULL) nothing
 * is tried and nothing is found. context is not used. flow is writable and NUL-terminated; a
 * matching rule may upper-case its first byte. Nothing is allocated, except the first use of a
 * script's rules, which loads them. */
void zelt_check_chain(void *context, chain_result *result, int log_mode, const char *function_name,
                      char *flow, uint64_t flow_length, int min_level, int group_key);

/* ---- RCE-logger mode (per thread, 0 when a thread starts) -------------------------------- */

void zelt_reset_logger_rce(void);      /* mode 0 */
void zelt_set_logger_rce(void);        /* mode 1 */
int zelt_is_rce_logger_log_mode(void); /* 1 when the calling thread's mode is 1, else 0 */

/* ---- per-script rules ------------------------------------------------------------------- */

/* The loaded rules of one script key, allocated with malloc; owned by the cache. */
typedef struct script_rules_handle {
  chain_rule *first_rule;             /* slot 0 of rules_arena, never NULL */
  void *rules_arena;                  /* the loaded arena */
  void (*rules_release)(void *arena); /* mmapdumpfile_free for a mapping, free for a dump */
} script_rules_handle;

/* Cache value of a key that has no usable rules (all bits set); never handed out. */
#define NO_SCRIPT_RULES ((script_rules_handle *)~(uintptr_t)0)

/* Loads the script index, the mapped dump first, else the arena dump. When the mapped dump
 * cannot be mapped while an index is loaded (a mapping that is still held cannot be placed
 * again), the loaded index stays; otherwise the index loaded before is released and replaced
 * by the new one, or by none when neither file gives a root. */
void zelt_load_script_rules(void);

/* Releases the script index (the database release calls it); the cache is not touched. */
void zelt_free_script_index(void);

/* The rules of key ("*" or a script name as cur_php_fname holds it), or NULL when there is no
 * index, source is NULL, or the key has no usable rule file. source is the script-name source
 * pointer (cur_php_fname_src); the last answer for "*" is kept with the source it was given for
 * and returned again for the same pointer value; the last answer for any other key is kept with
 * its source and a copy of the key's text, and returned again for the same pointer only when
 * the key is the same text (a name freed and another script's name placed at its address is
 * another key). A key is loaded at most once until zelt_reset_script_rules: its handle, or the
 * fact that it has none, is cached. */
script_rules_handle *zelt_get_script_rules(const char *key, const char *source);

/* Releases every cached handle with its arena, empties the cache and clears both slots. Rules
 * handed out before are invalid afterwards. The index stays. */
void zelt_reset_script_rules(void);

/* zelt_reset_script_rules. */
void zelt_free_queue(void);

/* Tries, with the rule matcher, every rule of the current script's list and then of the "*"
 * list, in list order, whatever their levels and flags, timing each one (zelt/stats.h); the
 * first matching rule, or NULL. Nothing is tried while no script is set. */
chain_rule *zelt_script_default_recognizer(const char *function_name, char *flow,
                                           uint64_t flow_length);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_CHAIN_H */
