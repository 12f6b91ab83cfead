// Readers of the global copy state (zelt/database.h) for the checks and walks of other folders.
#ifndef ZELT_DATABASE_LAYOUT_INTERNAL_H
#define ZELT_DATABASE_LAYOUT_INTERNAL_H

#include "zelt/database.h"

namespace zelt {

// global_copy_root and the views into it; each NULL when nothing is loaded, the views also
// while the combined database is in use.
db_root *GlobalCopyRoot();
typed_map *FuncDictView();
typed_map *FuncDictExtraView();
fp_table *FpTableView();
rev_ordered_set *TargetSetView();

}  // namespace zelt

#endif  // ZELT_DATABASE_LAYOUT_INTERNAL_H
