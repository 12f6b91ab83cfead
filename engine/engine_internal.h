// Helpers shared by the checks of the detection engine: the one way to run a stored pattern, to
// read a parameter of the hooked call, to test a parameter condition and to try a rule.
#ifndef ZELT_ENGINE_ENGINE_INTERNAL_H
#define ZELT_ENGINE_ENGINE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <pcre.h>

#include "request/settings_internal.h"
#include "util/path_internal.h"
#include "zelt/database.h"
#include "zelt/matcher.h"
#include "zelt/params.h"
#include "zelt/paths.h"
#include "zelt/stats.h"

namespace zelt {

// Every pcre_exec call of the engine passes an output vector of this many ints, on the stack.
inline constexpr int kOvectorSize = 30;

// Options of the anchored matches (flow and false-positive patterns) and of the unanchored ones
// (parameter conditions, the exclusion pattern).
inline constexpr int kAnchoredMatch = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
inline constexpr int kUnanchoredMatch = PCRE_NO_START_OPTIMIZE;
static_assert(kAnchoredMatch == 0x4000010 && kUnanchoredMatch == 0x4000000);

// pcre_exec of a stored compiled pattern (with its extra block, or NULL) on the length bytes of
// subject, start offset 0: true when it matches.
inline bool PatternMatches(const void *code, const void *extra, const char *subject, int length,
                           int options) {
  int ovector[kOvectorSize];
  return pcre_exec(static_cast<const pcre *>(code), static_cast<const pcre_extra *>(extra),
                   subject, length, 0, options, ovector, kOvectorSize) > 0;
}

// Parameter i of the store, or NULL past the stored ones; *length gets its recorded length.
inline const char *Param(int i, int *length) {
  int index = i;
  return zelt_get_params_index_new(&index, length);
}

// The number of parameters a loop over the store visits: the count, at most the slots.
inline int ParamCount() {
  const int count = zelt_get_params_new_numb();
  return count < ZELT_PARAM_SLOTS ? count : ZELT_PARAM_SLOTS;
}

// `length` bytes of text equal those at value. The comparison stops at a NUL of either side
// (strncmp), so a stored text shorter than its recorded length is never read past its end; for a
// well-formed text (no NUL within `length`) this is a plain byte comparison.
inline bool BytesEqual(const char *value, const char *text, uint64_t length) {
  if (length == 0) return true;
  if (text == nullptr) return false;
  return std::strncmp(value, text, static_cast<size_t>(length)) == 0;
}

// A parameter condition of kind MATCH_KIND_PREFIX (the value starts with the text_len bytes of
// text) or MATCH_KIND_PATTERN (the pattern matches, unanchored) on a value of length bytes. A
// malformed condition (a negative text_len, a missing text or pattern) does not hold.
inline bool MatchSlotHolds(const match_slot &condition, const char *value, int length) {
  if (condition.match_kind == MATCH_KIND_PREFIX) {
    const int32_t text_len = condition.text_len;
    if (text_len < 0 || length < text_len) return false;
    return BytesEqual(value, condition.text, static_cast<uint64_t>(text_len));
  }
  const pattern_slot pattern = condition.pattern;
  if (pattern.pattern_count <= 0) return false;
  return PatternMatches(pattern.code, nullptr, value, length, kUnanchoredMatch);
}

// The directory of the current script, the base against which relative parameter paths are
// resolved.
inline void ScriptBaseDirectory(char (&out)[kPathBufferSize]) { DirectoryOf(CurPhpFname(), out); }

// path resolved against base into out; when it does not resolve, path itself (used in place,
// whole). Never NULL for a non-NULL path.
inline const char *ResolvedOrGiven(const char *path, const char *base,
                                   char (&out)[kPathBufferSize]) {
  if (zelt_translate_to_real_path(path, base, out, static_cast<int>(kPathBufferSize)) != 0) {
    return path;
  }
  return out;
}

// One rule tried with the rule matcher and charged to its identifier, matched or not.
inline bool TimedRuleMatch(chain_rule *rule, char *flow, uint64_t flow_length,
                           const char *function_name) {
  uint64_t mark = 0;
  zelt_counter_saver_savetimer(&mark);
  const int matched = zelt_default_recognizer_rule_match(rule, flow, flow_length, function_name);
  zelt_counter_saver_add_rule(static_cast<uint32_t>(rule->rule_id), mark);
  return matched != 0;
}

}  // namespace zelt

#endif  // ZELT_ENGINE_ENGINE_INTERNAL_H
