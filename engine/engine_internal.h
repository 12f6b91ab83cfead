// Helpers shared by the checks of the detection engine.
#ifndef ZELT_ENGINE_ENGINE_INTERNAL_H
#define ZELT_ENGINE_ENGINE_INTERNAL_H

#include <cstddef>
#include <cstring>

#include <pcre.h>

#include "request/settings_internal.h"
#include "zelt/paths.h"

namespace zelt {

// Every pcre_exec call of the engine passes an output vector of this many ints, on the stack.
inline constexpr int kOvectorSize = 30;

// Options of the anchored matches (flow and false-positive patterns) and of the unanchored ones
// (parameter conditions, the exclusion pattern).
inline constexpr int kAnchoredMatch = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
inline constexpr int kUnanchoredMatch = PCRE_NO_START_OPTIMIZE;
static_assert(kAnchoredMatch == 0x4000010 && kUnanchoredMatch == 0x4000000);

// The directory of the current script, the base against which relative parameter paths are
// resolved: the name cut at its last '/'. "/" when the name has no '/', and also when the cut
// leaves nothing (a script directly in the root): an empty base would make a relative path
// resolve against the process's working directory.
inline void ScriptBaseDirectory(char (&out)[kPathBufferSize]) {
  const size_t length = strnlen(settings.cur_php_fname, kPathBufferSize - 1);
  std::memcpy(out, settings.cur_php_fname, length);
  out[length] = '\0';
  char *slash = std::strrchr(out, '/');
  if (slash == nullptr || slash == out) {
    out[0] = '/';
    out[1] = '\0';
    return;
  }
  *slash = '\0';
}

// path resolved against base into out; when it does not resolve, path itself (used in place,
// whole). Never NULL for a non-NULL path.
inline const char *ResolvedOrGiven(const char *path, const char *base,
                                   char (&out)[kPathBufferSize]) {
  if (zelt_translate_to_real_path(path, base, out, static_cast<int>(kPathBufferSize)) != 0) {
    return path;
  }
  return out;
}

}  // namespace zelt

#endif  // ZELT_ENGINE_ENGINE_INTERNAL_H
