// Read access to the global copy state for the checks: the views of the loaded legacy root.
// Each is NULL while nothing is loaded and while the combined database is in use.
#ifndef ZELT_DATABASE_LAYOUT_INTERNAL_H
#define ZELT_DATABASE_LAYOUT_INTERNAL_H

#include "zelt/containers.h"
#include "zelt/database.h"

namespace zelt {

// Typed lookups write the map's lookup_result, so the maps are handed out writable.
typed_map *FuncDictView();
typed_map *DomainMapView();
const fp_table *FpTableView();
// The first record of the loaded root's param_patterns list.
const param_pattern *ParamPatterns();

}  // namespace zelt

#endif  // ZELT_DATABASE_LAYOUT_INTERNAL_H
