// The current script: its corrected name, the caller's pointer and its rules-whitelist list.

#include <cstring>

#include "request/settings_internal.h"
#include "util/coding.h"
#include "zelt/database.h"
#include "zelt/settings.h"

namespace zelt {
namespace {

bool IsTailChar(char c) { return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9'); }

void ClearScript() {
  settings.cur_php_fname[0] = '\0';
  settings.cur_php_fname_len = 0;
  settings.cur_php_fname_src = nullptr;
  settings.cur_script_whitelist = nullptr;
}

// The whitelist map to consult: the caller's, else the loaded database's (none while nothing
// is loaded).
typed_map *WhitelistMap(typed_map *given) {
  if (given != nullptr) return given;
  return global_copy_root != nullptr ? &global_copy_root->rules_whitelist : nullptr;
}

}  // namespace
}  // namespace zelt

using zelt::settings;

// Work: one copy of at most 4095 bytes, the correction and one map lookup.
extern "C" void zelt_set_cur_php_fname(const char *name, typed_map *map, int force) {
  if (name == nullptr) {
    zelt::ClearScript();
    return;
  }
  if (name[0] == '[') {  // the interpreter's pseudo-names
    if (force != 0 && settings.cur_php_fname[0] != '\0') zelt::ClearScript();
    return;
  }
  if (force == 0 && settings.cur_php_fname[0] != '\0' &&
      std::strcmp(settings.cur_php_fname, name) == 0) {
    return;
  }
  settings.cur_php_fname_src = name;
  // A longer name is cut so that it fits the buffer with its NUL.
  const size_t length = strnlen(name, zelt::kPathBufferSize - 1);
  std::memcpy(settings.cur_php_fname, name, length);
  settings.cur_php_fname[length] = '\0';
  zelt_extract_correct_php_script_name(settings.cur_php_fname);
  settings.cur_php_fname_len = strnlen(settings.cur_php_fname, zelt::kPathBufferSize);

  typed_map *whitelist_map = zelt::WhitelistMap(map);
  const void *found =
      whitelist_map != nullptr ? typed_map_get(whitelist_map, settings.cur_php_fname) : nullptr;
  settings.cur_script_whitelist =
      found != nullptr ? zelt::DecodePointer<const unsigned char>(found) : nullptr;
}

extern "C" const char *zelt_get_cur_php_fname(void) { return settings.cur_php_fname; }

extern "C" void zelt_free_cur_php_fname(void) {
  settings.cur_php_fname[0] = '\0';
  settings.cur_php_fname_len = 0;
  settings.cur_php_fname_src = nullptr;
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
