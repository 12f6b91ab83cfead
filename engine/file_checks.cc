// File checks for the host: false positives of the global table, the inclusion pre-check, the
// whitelist question, the empty-file test and the read-only-open test. None keeps state; each
// reads the state of its module through that module's accessors.
//
// Work: zelt_check_null_file_size costs one realpath and one stat in 4096-byte stack buffers;
// the inclusion pre-check one danger-mark test; the others are lookups. Nothing is allocated.

#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "database/database_internal.h"
#include "database/whitelist_internal.h"
#include "engine/engine_internal.h"
#include "request/settings_internal.h"
#include "zelt/chain.h"
#include "zelt/engine.h"
#include "zelt/filecheck.h"
#include "zelt/params.h"
#include "zelt/paths.h"
#include "zelt/settings.h"

namespace zelt {
namespace {

// ---- private helpers ------------------------------------------------------------------------

// The range of chain identifiers for which a read-only open is recognised.
constexpr int kFirstFileAccessChainId = 80000;
constexpr int kLastFileAccessChainId = 119999;

// An fopen mode that only reads: "r" or "R", alone or with one more character that is not '+'.
bool IsReadOnlyMode(const char *mode, int length) {
  if (mode == nullptr || (length != 1 && length != 2)) return false;
  if (std::tolower(static_cast<unsigned char>(mode[0])) != 'r') return false;
  return length == 1 || mode[1] != '+';
}

}  // namespace
}  // namespace zelt

// ---- API ------------------------------------------------------------------------------------

extern "C" {

int zelt_check_fp(const char *text, int length, int fallback) {
  const fp_table *table = fp_table_view;
  if (table == nullptr) return 0;
  return zelt_check_fp_inner(text, length, fallback, table);
}

int zelt_precheck_params_for_inclusion_rinit(const char *path) {
  if (zelt::Settings().malware_dir_path == nullptr || path == nullptr) return 0;
  if (std::strstr(path, "index.php") != nullptr) return 0;
  return zelt_check_if_file_marked_as_danger(path, path, zelt::Settings().malware_dir_fd) != 0 ? 1 : 0;
}

int zelt_is_file_white_listed(uint32_t id) { return zelt::WhitelistTest(id) != 0 ? 1 : 0; }

int zelt_check_null_file_size(const char *path) {
  if (path == nullptr || path[0] == '\0') return 1;
  char base[zelt::kPathBufferSize];
  zelt::ScriptBaseDirectory(base);
  char resolved[zelt::kPathBufferSize];
  // A path that does not resolve is examined as given, whole: a cut copy could name another
  // file.
  const char *examined = zelt::ResolvedOrGiven(path, base, resolved);
  struct stat st;
  if (stat(examined, &st) != 0) return 1;
  return st.st_size == 0 ? 1 : 0;
}

int zelt_check_open_read(const char *function_name, void * /*ignored*/, int recognizer,
                         int chain_id) {
  if (recognizer != RECOGNIZER_COMMON || function_name == nullptr) return 0;
  if (chain_id < zelt::kFirstFileAccessChainId || chain_id > zelt::kLastFileAccessChainId) {
    return 0;
  }
  if (std::strcmp(function_name, "file_get_contents") == 0) return 1;
  if (std::strcmp(function_name, "fopen") != 0) return 0;
  if (zelt::ParamCount() <= 1) return 0;
  int length = 0;
  const char *mode = zelt::Param(1, &length);
  return zelt::IsReadOnlyMode(mode, length) ? 1 : 0;
}

}  // extern "C"
