// Inspection of the arena files: the legacy rules database, the per-script rule files and the
// script index, in their arena-dump and mapped forms. The arena is restored or mapped with the
// library's own readers and walked with the loader's checks before any record is read.
#ifndef ZELT_RULES_INSPECT_LEGACY_H
#define ZELT_RULES_INSPECT_LEGACY_H

#include <string>

#include "rules/inspect_json.h"

namespace zelt::rules {

// The document of an arena dump (kind "arena_dump") or a mapped dump ("mapped_dump"): the
// container's header, then "content" with what slot 0 of the arena holds ("legacy_database",
// "script_rules" or "script_index"). Throws InspectFailure naming the check that refused it.
Json InspectArenaDump(const std::string &path);
Json InspectMappedDump(const std::string &path);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_LEGACY_H
