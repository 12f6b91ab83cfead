// The current script: its corrected name, the caller's pointer and its rules-whitelist list.

#include <cstring>

#include "database/whitelist_internal.h"
#include "request/settings_internal.h"
#include "zelt/settings.h"

namespace zelt {
namespace {

constinit CurrentScriptState script = {};

bool IsTailChar(char c) { return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9'); }

void ClearScript() {
  script.cur_php_fname[0] = '\0';
  script.cur_php_fname_len = 0;
  script.cur_php_fname_src = nullptr;
  ClearScriptWhitelist();
}

}  // namespace

const CurrentScriptState &CurrentScript() { return script; }

void ResetCurrentScriptState() { ClearScript(); }

}  // namespace zelt

using zelt::script;

// Work: one copy of at most 4095 bytes, the correction and one map lookup.
extern "C" void zelt_set_cur_php_fname(const char *name, typed_map *map, int force) {
  if (name == nullptr) {
    zelt::ClearScript();
    return;
  }
  if (name[0] == '[') {  // the interpreter's pseudo-names
    if (force != 0 && script.cur_php_fname[0] != '\0') zelt::ClearScript();
    return;
  }
  if (force == 0 && script.cur_php_fname[0] != '\0' &&
      std::strcmp(script.cur_php_fname, name) == 0) {
    return;
  }
  script.cur_php_fname_src = name;
  // A longer name is cut so that it fits the buffer with its NUL.
  const size_t length = strnlen(name, zelt::kPathBufferSize - 1);
  std::memcpy(script.cur_php_fname, name, length);
  script.cur_php_fname[length] = '\0';
  zelt_extract_correct_php_script_name(script.cur_php_fname);
  script.cur_php_fname_len = strnlen(script.cur_php_fname, zelt::kPathBufferSize);

  zelt::SelectScriptWhitelist(map, script.cur_php_fname);
}

extern "C" const char *zelt_get_cur_php_fname(void) { return script.cur_php_fname; }

extern "C" void zelt_free_cur_php_fname(void) {
  script.cur_php_fname[0] = '\0';
  script.cur_php_fname_len = 0;
  script.cur_php_fname_src = nullptr;
}

// "/var/www/a.php(12) : code" -> "/var/www/a.php": cut at the first ':', then, when the name
// ends in a run of spaces, digits and parentheses that directly follows the rest of the name
// with a '(', cut at that '('. A name made only of such characters is kept.
extern "C" void zelt_extract_correct_php_script_name(char *name) {
  if (name == nullptr) return;
  char *colon = std::strchr(name, ':');
  if (colon == nullptr) return;
  *colon = '\0';
  size_t length = static_cast<size_t>(colon - name);
  if (length == 0 || !zelt::IsTailChar(name[length - 1])) return;
  size_t i = length;
  while (i > 0 && zelt::IsTailChar(name[i - 1])) --i;
  if (i > 0 && name[i] == '(') name[i] = '\0';
}
