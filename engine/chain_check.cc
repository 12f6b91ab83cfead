// The chain check of the legacy database and the per-thread RCE-logger mode.
//
// The check walks the rule groups of the global copy, tries the eligible rules with the rule
// matcher, falls back to the per-script rules, and fills the caller's chain_result from the
// first matching rule. It keeps no state between calls and allocates nothing itself; every rule
// it tries is timed, charged to the rule's identifier.
//
// Identifier bands of the low 32 bits of rule_id: 80000 to 119999 give category 1; 120000 and
// above (as a signed 32-bit value) give the internal recognizer.

#include <cstdint>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/verdict_internal.h"
#include "zelt/chain.h"
#include "zelt/database.h"

namespace zelt {
namespace {

// 1: the calling thread is in RCE-logger log mode; any other value: it is not. Read by the
// checks; changed by the three operations below (and through them by the parameter check).
thread_local int rce_logger_mode = 0;

// ---- private helpers ------------------------------------------------------------------------

constexpr char kLogRecognizerName[] = "Log recognizer";
constexpr char kCommonRecognizerName[] = "Common recognizer";
constexpr char kInternalRecognizerName[] = "Internal recognizer";

constexpr uint64_t kCategoryOneFirstId = 80000;
constexpr uint64_t kCategoryOneLastId = 119999;
constexpr int32_t kLastNonInternalChainId = 119999;


bool RuleEligible(const chain_rule *rule, int min_level) {
  return min_level <= rule->rule_level && (rule->rule_flags & RULE_FLAG_REQUEST_INIT) == 0;
}

// The first eligible rule of the entered groups that matches, in group and member order.
chain_rule *MatchGroupRules(const db_root *root, const char *function_name, char *flow,
                            uint64_t flow_length, int min_level, int group_key) {
  for (const rule_group *group = root->group_list; group != nullptr; group = group->next) {
    if (!GroupEntered(group, group_key)) continue;
    for (const struct group_member *member = group->members; member != nullptr;
         member = member->next) {
      chain_rule *rule = member->rule;
      if (rule == nullptr || !RuleEligible(rule, min_level)) continue;
      if (TimedRuleMatch(rule, flow, flow_length, function_name)) return rule;
    }
  }
  return nullptr;
}

}  // namespace

// The caller's key is compared sign-extended to 64 bits, so a negative key enters no group by
// key, not even one whose unsigned group_id has the same 32 bits.
bool GroupEntered(const rule_group *group, int group_key) {
  if (group->group_default != 0) return true;
  return group_key != 0 && static_cast<int64_t>(group_key) == static_cast<int64_t>(group->group_id);
}

int32_t VerdictCategory(int32_t kind, uint64_t id, bool category_two) {
  int32_t category = 0;
  if (kind == RULE_KIND_CATEGORY_ONE || (id >= kCategoryOneFirstId && id <= kCategoryOneLastId)) {
    category = 1;
  }
  if (kind != RULE_KIND_NEVER_CATEGORY_TWO && category_two) category = 2;
  return category;
}

void ReportCommon(chain_result *result, int32_t chain_id, int32_t category, const char *text) {
  result->chain_category = category;
  result->chain_id = chain_id;
  result->result = 1;
  result->recognizer = RECOGNIZER_COMMON;
  result->rule_text = text;
  result->recognizer_name = kCommonRecognizerName;
}

void ReportRule(chain_result *result, const chain_rule *rule) {
  ReportCommon(result, static_cast<int32_t>(static_cast<uint32_t>(rule->rule_id)),
               VerdictCategory(rule->rule_kind, rule->rule_id, rule->rule_type == RULE_TYPE_MARKED_OR_EXCLUDED),
               rule->rule_info);
}

void ApplyInternalRecognizer(chain_result *result) {
  if (result->chain_id > kLastNonInternalChainId || (rce_logger_mode == 1 && result->result == 1)) {
    result->recognizer = RECOGNIZER_INTERNAL;
    result->recognizer_name = kInternalRecognizerName;
  }
}

void ApplyLogMode(chain_result *result, int log_mode) {
  if (log_mode == 0) return;
  result->aux_code = 0;
  if (result->result != 0) return;
  result->result = 1;
  result->recognizer = RECOGNIZER_LOG;
  result->recognizer_name = kLogRecognizerName;
  result->chain_id = 0;
}

}  // namespace zelt

// ---- API ------------------------------------------------------------------------------------

extern "C" {

void zelt_check_chain(void * /*context*/, chain_result *result, int log_mode,
                      const char *function_name, char *flow, uint64_t flow_length, int min_level,
                      int group_key) {
  if (result == nullptr) return;
  std::memset(result, 0, sizeof *result);
  // Without a database there is nothing to try: not even the per-script rules, whose index
  // belongs to the database that is not loaded.
  if (global_copy_root != nullptr) {
    chain_rule *rule = zelt::MatchGroupRules(global_copy_root, function_name, flow, flow_length,
                                             min_level, group_key);
    if (rule == nullptr) rule = zelt_script_default_recognizer(function_name, flow, flow_length);
    if (rule != nullptr) zelt::ReportRule(result, rule);
    zelt::ApplyInternalRecognizer(result);
  }
  zelt::ApplyLogMode(result, log_mode);
}

void zelt_reset_logger_rce(void) { zelt::rce_logger_mode = 0; }

void zelt_set_logger_rce(void) { zelt::rce_logger_mode = 1; }

int zelt_is_rce_logger_log_mode(void) { return zelt::rce_logger_mode == 1 ? 1 : 0; }

}  // extern "C"
