// The global copy state: the process-wide pointers through which the checks reach the loaded
// legacy database. One instance, static storage, all NULL (and empty_root all zero) at start.
// The loader sets them together and zelt_free_global_copy clears them together; checks only
// read them, and every reader of a view tests it for NULL.
#include "database/layout_internal.h"
#include "zelt/database.h"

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

db_root *GlobalCopyRoot() { return global_copy_root; }
typed_map *FuncDictView() { return func_dict_view; }
typed_map *FuncDictExtraView() { return func_dict_extra_view; }
fp_table *FpTableView() { return fp_table_view; }
rev_ordered_set *TargetSetView() { return target_set_view; }

}  // namespace zelt
