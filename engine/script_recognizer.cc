// The script default recognizer: the rules bound to the current script, then those bound to
// every script ("*"), tried in list order with the rule matcher. The lists come from the
// per-script rules cache (zelt_get_script_rules), which loads a key's files on first use.
//
// Work: nothing at all while the set has no per-script rules; otherwise two cache requests (a
// pointer and a name compare once answered) and one timed match per rule tried; nothing is
// allocated here.

#include <cstdint>

#include "database/script_rules_internal.h"
#include "engine/engine_internal.h"
#include "request/settings_internal.h"
#include "zelt/chain.h"

namespace zelt {
namespace {

// The lists of the current script and of "*", tried in order. Kept out of line so that the
// common case, a set without per-script rules, returns before any frame is set up.
[[gnu::noinline]] chain_rule *TryScriptRules(const char *function_name, char *flow,
                                             uint64_t flow_length) {
  const CurrentScriptState &script = CurrentScript();
  const char *const keys[] = {script.cur_php_fname, kEveryScriptKey};
  for (const char *key : keys) {
    const script_rules_handle *handle = zelt_get_script_rules(key, script.cur_php_fname_src);
    if (handle == nullptr) continue;
    for (chain_rule *rule = handle->first_rule; rule != nullptr; rule = rule->next) {
      if (TimedRuleMatch(rule, flow, flow_length, function_name)) return rule;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace zelt

extern "C" chain_rule *zelt_script_default_recognizer(const char *function_name, char *flow,
                                                      uint64_t flow_length) {
  if (!zelt::ScriptRulesPresent()) return nullptr;
  return zelt::TryScriptRules(function_name, flow, flow_length);
}
