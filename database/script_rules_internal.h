// Internals of the per-script rules cache, for the script default recognizer and tests.
#ifndef ZELT_DATABASE_SCRIPT_RULES_INTERNAL_H
#define ZELT_DATABASE_SCRIPT_RULES_INTERNAL_H

namespace zelt {

// The key of the rules that apply to every script.
inline constexpr char kEveryScriptKey[] = "*";

// False when no per-script rule can be found: no index is loaded, or the index has no key.
// The script default recognizer asks nothing of the cache then.
bool ScriptRulesPresent();

// The cache emptied (its arenas released) and the script index released.
void ResetScriptRulesState();

}  // namespace zelt

#endif  // ZELT_DATABASE_SCRIPT_RULES_INTERNAL_H
