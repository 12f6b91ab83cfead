// The default recognizer's rule match: one chain_rule against the current call.
//
// The tests run in a fixed order, cheapest and most selective first (whitelists and the flow
// before parameters, files and tables), and the first one that fails ends the match. A rule is
// a record of a loaded database used in place: its fields are read by value from the packed
// record, its patterns are handed to pcre_exec as stored (code, and for the flow pattern the
// stored pcre_extra block with its study data).
//
// Work per call: one whitelist test (at most two binary searches) and one flow test; for the
// rules that get further, at most one pass over the ten parameter slots per condition, one
// danger-mark test (a SHA-256 and an fstatat) per non-empty parameter for rule types 1 and 2,
// path resolutions for the target conditions, and one false-positive list. Every PCRE call uses
// a 30-int output vector on the stack. Nothing is allocated.

#include "zelt/matcher.h"

#include <pcre.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "database/whitelist_internal.h"
#include "engine/engine_internal.h"
#include "request/settings_internal.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/engine.h"
#include "zelt/params.h"
#include "zelt/paths.h"

namespace zelt {
namespace {

// ---- private helpers ------------------------------------------------------------------------

// Parameter values shorter than this are never looked up in a rule's param_set.
constexpr int kParamSetMinLength = 5;

// The name prefix of the functions whose read-only opens are exempt from the target checks.
constexpr char kOpenFunction[] = "fopen";

constexpr int Verdict(bool match) { return match ? 1 : 0; }

bool ScriptNameSet() { return CurPhpFname()[0] != '\0'; }

// ---- flow -----------------------------------------------------------------------------------

bool FlowMatches(const chain_rule &rule, const char *flow, uint64_t flow_length) {
  const uint32_t mode = rule.match_mode;
  if (mode == MATCH_MODE_PATTERN) {
    const pattern_slot pattern = rule.flow_pattern;
    return PatternMatches(pattern.code, pattern.extra, flow, static_cast<int>(flow_length),
                          kAnchoredMatch);
  }
  if (mode == MATCH_MODE_PREFIX) {
    const char *prefix = rule.prefix;
    const uint64_t prefix_len = rule.prefix_len;
    if (prefix == nullptr || prefix_len == 0 || prefix_len > flow_length) return false;
    return BytesEqual(flow, prefix, prefix_len);
  }
  return flow[0] == rule.first_char;
}

// ---- shared tests ---------------------------------------------------------------------------

// With use_func_filter, function_name must be a key of func_filter. The lookup leaves its
// result in the map's lookup_result.
bool FunctionFilterPasses(const chain_rule &rule, const char *function_name) {
  if (rule.use_func_filter == 0) return true;
  typed_map *filter = rule.func_filter;
  if (filter == nullptr || function_name == nullptr) return false;
  return typed_map_get(filter, function_name) != nullptr;
}

// Some parameter longer than 4 bytes ends with an entry of param_set.
bool ParamSetFound(const chain_rule &rule) {
  const rev_ordered_set *set = &rule.param_set;
  const int count = ParamCount();
  for (int i = 0; i < count; ++i) {
    int length = 0;
    const char *value = Param(i, &length);
    if (value == nullptr) break;
    if (length < kParamSetMinLength) continue;
    if (zelt_rev_ordered_find_partial(set, value, static_cast<uint32_t>(length)) >= 0) return true;
  }
  return false;
}

// Some non-empty parameter names a danger-marked file. Only asked with a marks directory, a
// script name and at least one parameter.
bool DangerMarkedParamFound() {
  const int count = ParamCount();
  for (int i = 0; i < count; ++i) {
    int length = 0;
    const char *value = Param(i, &length);
    if (value == nullptr) break;
    if (length <= 0) continue;
    if (zelt_check_if_file_marked_as_danger(value, CurPhpFname(), Settings().malware_dir_fd) !=
        0) {
      return true;
    }
  }
  return false;
}

bool DangerMarksApply() {
  return Settings().malware_dir_path != nullptr && ScriptNameSet() && ParamCount() > 0;
}

// The last step of a danger-mark rule: without use_param_set it matches; with it, the
// parameter set decides.
int DangerRuleVerdict(const chain_rule &rule) {
  if (rule.use_param_set == 0) return 1;
  return Verdict(ParamSetFound(rule));
}

// An fopen-family call whose mode (parameter 1) is exactly "r" or "rb" opens read-only.
bool ReadOnlyOpen(const char *function_name) {
  if (std::strncmp(function_name, kOpenFunction, sizeof kOpenFunction - 1) != 0) return false;
  if (ParamCount() <= 1) return false;
  int length = 0;
  const char *mode = Param(1, &length);
  if (mode == nullptr) return false;
  return (length == 1 && mode[0] == 'r') || (length == 2 && mode[0] == 'r' && mode[1] == 'b');
}

// ---- rule types 2 and 1 ---------------------------------------------------------------------

// A danger-marked file among the parameters, or else a parameter path matching the exclusion
// pattern.
int MarkedOrExcludedRule(const chain_rule &rule, const char *function_name) {
  if (!FunctionFilterPasses(rule, function_name)) return 0;
  const bool marked = DangerMarksApply() && DangerMarkedParamFound();
  if (!marked && zelt_check_exclude_list() == 0) return 0;
  return DangerRuleVerdict(rule);
}

// A danger-marked file among the parameters, required.
int MarkedFileRule(const chain_rule &rule, const char *function_name) {
  if (!FunctionFilterPasses(rule, function_name)) return 0;
  if (!DangerMarksApply() || !DangerMarkedParamFound()) return 0;
  return DangerRuleVerdict(rule);
}

// ---- general rule ---------------------------------------------------------------------------

// Some parameter ends with the param_suffix_len bytes of param_suffix (when the rule has one).
bool ParamSuffixHolds(const chain_rule &rule) {
  const char *suffix = rule.param_suffix;
  const uint64_t suffix_len = rule.param_suffix_len;
  if (suffix == nullptr || suffix_len == 0) return true;
  const int count = ParamCount();
  for (int i = 0; i < count; ++i) {
    int length = 0;
    const char *value = Param(i, &length);
    if (value == nullptr) break;
    if (length < 0 || static_cast<uint64_t>(length) < suffix_len) continue;
    if (BytesEqual(value + (static_cast<uint64_t>(length) - suffix_len), suffix, suffix_len)) {
      return true;
    }
  }
  return false;
}

// match1 on parameter 0 alone (rule_flags above 0) or on the first parameter that passes.
bool Match1Holds(const chain_rule &rule) {
  const match_slot *slot = &rule.match1;
  const uint32_t kind = slot->match_kind;
  if (kind != MATCH_KIND_PREFIX && kind != MATCH_KIND_PATTERN) return true;
  const int count = ParamCount();
  if (count <= 0) return false;
  const int tried = rule.rule_flags > 0 ? 1 : count;
  for (int i = 0; i < tried; ++i) {
    int length = 0;
    const char *value = Param(i, &length);
    if (value == nullptr) break;
    if (MatchSlotHolds(*slot, value, length)) return true;
  }
  return false;
}

// Step 10: rule_flags above 0 make the rule depend on the targets named by the parameters.
bool TargetConditionsHold(int32_t flags, const char *function_name) {
  if ((flags & (RULE_FLAG_TARGET_CHECK | RULE_FLAG_READ_ONLY_EXEMPT)) != 0 &&
      function_name == nullptr) {
    // These rules are defined by the function they watch; without its name they cannot hold.
    return false;
  }
  if ((flags & RULE_FLAG_FP_TARGET_ONLY) != 0) {
    return zelt_target_fpa_postivie_detection_by_map_reverse() == 0;
  }
  if ((flags & RULE_FLAG_TARGET_CHECK) != 0) {
    if (ReadOnlyOpen(function_name)) return false;
    if (zelt_target_fpa_postivie_detection_by_map_reverse() == 0) return true;
    if (!ScriptNameSet()) return false;
    return zelt_target_detection_by_map_reverse(CurPhpFname(), target_set_view) == 0;
  }
  if ((flags & RULE_FLAG_READ_ONLY_EXEMPT) != 0) {
    if (ReadOnlyOpen(function_name)) return false;
    return zelt_target_fpa_postivie_detection_by_map_reverse() == 0;
  }
  return false;
}

// Step 12: a known false positive of the rule's own table, or else of the database's.
int FalsePositiveVerdict(const chain_rule &rule, const char *flow, uint64_t flow_length) {
  const fp_table *own = &rule.fp_table;
  const fp_table *table = own->entry_list_count > 0 ? own : fp_table_view;
  if (table == nullptr) return 1;
  return Verdict(zelt_check_fp_inner(flow, static_cast<int>(flow_length), 0, table) == 0);
}

int GeneralRule(const chain_rule &rule, char *flow, uint64_t flow_length,
                const char *function_name) {
  if (rule.mail_check == 1) {
    return function_name != nullptr ? zelt_check_mail_heuristic(function_name) : 0;
  }
  if (zelt_precheck_script_ext(&rule) == 0) return 0;
  if (!ParamSuffixHolds(rule)) return 0;
  if (!Match1Holds(rule)) return 0;
  if (zelt_precheck_param_fop(&rule.match2, 0) == 0) return 0;
  if (zelt_precheck_param_fop(&rule.match3, 1) == 0) return 0;
  if (!FunctionFilterPasses(rule, function_name)) return 0;

  const int32_t use_param_set = rule.use_param_set;
  if (use_param_set != 0 && !ParamSetFound(rule)) return 0;
  const int32_t flags = rule.rule_flags;
  if (flags > 0 && !TargetConditionsHold(flags, function_name)) return 0;

  const int32_t flow_mark = rule.flow_mark;
  if (use_param_set != 0 || flow_mark != 0) {
    flow[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(flow[0])));
    if (flow_mark == 1) return 1;
  }
  return FalsePositiveVerdict(rule, flow, flow_length);
}

}  // namespace
}  // namespace zelt


// ---- API ------------------------------------------------------------------------------------

extern "C" int zelt_default_recognizer_rule_match(chain_rule *rule, char *flow,
                                                  uint64_t flow_length,
                                                  const char *function_name) {
  // PCRE takes subject lengths as int: a longer flow cannot be matched whole, and a truncated
  // length would match a different text.
  if (rule == nullptr || flow == nullptr || flow_length > static_cast<uint64_t>(INT_MAX)) {
    return 0;
  }
  const int32_t pattern_count = rule->flow_pattern.pattern_count;
  if (pattern_count <= 0 && rule->match_mode == MATCH_MODE_PATTERN) return 0;
  if (zelt::WhitelistTest(static_cast<uint32_t>(rule->rule_id)) != 0) return 0;
  if (!zelt::FlowMatches(*rule, flow, flow_length)) return 0;

  switch (rule->rule_type) {
    case RULE_TYPE_MARKED_OR_EXCLUDED:
      return zelt::MarkedOrExcludedRule(*rule, function_name);
    case RULE_TYPE_MARKED_FILE:
      return zelt::MarkedFileRule(*rule, function_name);
    default:
      return zelt::GeneralRule(*rule, flow, flow_length, function_name);
  }
}

extern "C" int zelt_precheck_script_ext(const chain_rule *rule) {
  if (rule == nullptr) return 0;
  const uint32_t kind = rule->script_match_kind;
  const zelt::CurrentScriptState &script = zelt::CurrentScript();
  const char *name = script.cur_php_fname;
  if (kind == SCRIPT_MATCH_SUFFIX) {
    const char *suffix = rule->script_suffix;
    const uint64_t suffix_len = rule->script_suffix_len;
    const uint64_t name_len = script.cur_php_fname_len;
    if (name[0] == '\0' || suffix_len == 0 || suffix == nullptr || suffix_len > name_len) return 0;
    return zelt::Verdict(
        std::strncmp(name + (name_len - suffix_len), suffix, static_cast<size_t>(suffix_len)) ==
        0);
  }
  if (kind == SCRIPT_MATCH_PATTERN) {
    const pattern_slot pattern = rule->script_pattern;
    if (pattern.pattern_count <= 0) return 0;
    return zelt::Verdict(zelt::PatternMatches(pattern.code, nullptr, name,
                                              static_cast<int>(std::strlen(name)),
                                              zelt::kUnanchoredMatch));
  }
  return 1;
}
