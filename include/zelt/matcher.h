/*
 * Default recognizer rule match: whether one chain_rule of the legacy database matches the
 * current PHP function call.
 *
 * Besides its arguments the matcher reads process-wide state owned elsewhere: the rules
 * whitelists (zelt/whitelist.h) with the current script's list, the parameter store
 * (zelt/params.h), the current script name and the marks directory (zelt/settings.h), and the
 * target set and false-positive table of the loaded database (zelt/database.h). It writes only
 * the flow's first byte (upper-cased for some rules) and the lookup_result of the rule's
 * func_filter map. Nothing is allocated: PCRE calls use a 30-int output vector on the stack and
 * stored patterns are used in place.
 */
#ifndef ZELT_MATCHER_H
#define ZELT_MATCHER_H

#include <stdint.h>

#include "zelt/database.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when rule matches the call of function_name with the given flow, else 0.
 * flow is writable and NUL-terminated, flow_length bytes long; a matching rule with use_param_set
 * or flow_mark upper-cases its first byte in place. The tests run in order: the rule's presence
 * gate, the whitelists, the flow (pattern, prefix or first character), then, by rule_type, the
 * danger-mark and exclusion rules or the general rule's conditions (mail heuristic, script
 * condition, parameter suffix, match1/match2/match3, function filter, parameter set, target
 * conditions), the flow mark and the false-positive table. Every failing test returns 0 at once.
 * A NULL function_name fails the function filter, and a general rule that needs the name
 * (mail_check 1, or rule_flags with bit 1 or 4 set) does not match. A NULL rule or flow, or a
 * flow longer than INT_MAX bytes (more than PCRE can take), gives 0. */
int zelt_default_recognizer_rule_match(chain_rule *rule, char *flow, uint64_t flow_length,
                                       const char *function_name);

/* 1 when rule's script condition holds for the current script name, or when it has none
 * (script_match_kind neither 1 nor 2); else 0. Kind 1: the name ends with the script_suffix_len
 * bytes of script_suffix (an empty name, an empty or missing suffix, or one longer than the name
 * fails). Kind 2: script_pattern (pattern_count > 0) matches the name, unanchored. A NULL rule
 * gives 0. */
int zelt_precheck_script_ext(const chain_rule *rule);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_MATCHER_H */
