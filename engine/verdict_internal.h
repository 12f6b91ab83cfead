// The parts of a verdict that the chain checks of both databases share: how a matched chain
// fills the caller's chain_result, the internal and log recognizers, and which legacy rule
// groups a group key enters. Defined in chain_check.cc.
#ifndef ZELT_ENGINE_VERDICT_INTERNAL_H
#define ZELT_ENGINE_VERDICT_INTERNAL_H

#include <cstdint>

#include "zelt/chain.h"
#include "zelt/database.h"

namespace zelt {

// The category of a matched chain of the given kind and identifier: 1 for kind 1 or an
// identifier from 80000 to 119999; then 2, overriding, when category_two holds and the kind
// is not 4; otherwise 0.
int32_t VerdictCategory(int32_t kind, uint64_t id, bool category_two);

// A match by the common recognizer: result 1, recognizer 4, "Common recognizer", and the
// given identifier, category and text.
void ReportCommon(chain_result *result, int32_t chain_id, int32_t category, const char *text);

// ReportCommon for a matched legacy rule (low 32 bits of rule_id, its rule_info, the category
// of its rule_kind, rule_id and rule_type 2).
void ReportRule(chain_result *result, const chain_rule *rule);

// The internal recognizer for a chain id above 119999, or for result 1 in RCE-logger mode.
void ApplyInternalRecognizer(chain_result *result);

// With log_mode non-zero: aux_code 0, and result 0 becomes the log recognizer's verdict.
void ApplyLogMode(chain_result *result, int log_mode);

// A legacy group is entered when its group_default is non-zero, or when group_key is non-zero
// and equals its unsigned group_id, the key sign-extended.
bool GroupEntered(const rule_group *group, int group_key);

}  // namespace zelt

#endif  // ZELT_ENGINE_VERDICT_INTERNAL_H
