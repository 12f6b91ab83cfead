// The global copy state: the process-wide pointers through which the checks reach the loaded
// legacy database, and the path of the database file chosen by the last load. Static storage,
// all NULL (empty_root all zero, the path empty) at start. InstallGlobalCopy sets the pointers
// together and ClearGlobalCopy clears them together; checks only read them, and every reader of
// a view tests it for NULL.

#include <cstring>

#include "database/database_internal.h"
#include "util/opts_paths_internal.h"
#include "zelt/database.h"
#include "zelt/settings.h"

extern "C" {

db_root *global_copy_root = nullptr;
db_root empty_root = {};
typed_map *func_dict_view = nullptr;
typed_map *domain_map_view = nullptr;
typed_map *func_dict_extra_view = nullptr;
fp_table *fp_table_view = nullptr;
rev_ordered_set *target_set_view = nullptr;

}  // extern "C"

namespace zelt {
namespace {

// The database file chosen by the last load, always NUL-terminated.
constinit char current_db_path[kPathBufferSize] = {};

void ClearViews() {
  func_dict_view = nullptr;
  domain_map_view = nullptr;
  func_dict_extra_view = nullptr;
  fp_table_view = nullptr;
  target_set_view = nullptr;
}

}  // namespace

void InstallGlobalCopy(db_root *root) {
  global_copy_root = root;
  if (root == &empty_root) {
    ClearViews();
    return;
  }
  func_dict_view = &root->func_dict;
  domain_map_view = &root->domain_map;
  func_dict_extra_view = &root->func_dict_extra;
  fp_table_view = &root->fp_table;
  target_set_view = &root->target_set;
}

void ClearGlobalCopy() {
  global_copy_root = nullptr;
  ClearViews();
}

void SetCurrentDbPath(const char *path) {
  const size_t length = path == nullptr ? 0 : strnlen(path, kPathBufferSize - 1);
  if (length > 0) std::memcpy(current_db_path, path, length);
  current_db_path[length] = '\0';
}

void ResetGlobalCopyState() {
  ClearGlobalCopy();
  std::memset(&empty_root, 0, sizeof empty_root);
  SetCurrentDbPath(nullptr);
}

}  // namespace zelt

extern "C" const char *zelt_get_current_db_path(void) { return zelt::current_db_path; }
