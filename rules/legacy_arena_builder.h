// Storing the legacy model in arena dump files, as a database builder must: the whole database
// is built twice, in two region arenas of the same size at different addresses, with the same
// allocation order, and brp_dump_area finds the pointers by comparing the two. Maps and sets
// are laid out by the library's own container code over the arena allocator. PCRE patterns are
// compiled once per file and the same bytes are copied into both arenas.
//
// What the records cannot hold faithfully (duplicate keys, a group member without its rule, a
// script with rules and no base name, a pattern PCRE refuses) is refused before anything is
// written, with a SourceError (json_reader.h) whose place is a JSON pointer into the description
// (legacy_description.h). Every other failure throws std::runtime_error naming what failed.
#ifndef ZELT_RULES_LEGACY_ARENA_BUILDER_H
#define ZELT_RULES_LEGACY_ARENA_BUILDER_H

#include <string>
#include <vector>

#include "rules/legacy_model.h"

namespace zelt::rules {

// The checks that the writers below make first.
void CheckLegacyDatabase(const LegacyDatabase &db);
void CheckLegacyScripts(const std::vector<LegacyScript> &scripts);

// The arena dump of the rules database (root in slot 0: a db_root).
void WriteRulesDump(const LegacyDatabase &db, const std::string &path);
// The arena dump of one script's rule list (root: the first chain_rule, NULL when empty).
void WriteScriptRulesDump(const std::vector<LegacyRule> &rules, const std::string &path);
// The arena dump of the script index (root: a typed_map of key -> base-name text).
void WriteScriptIndexDump(const std::vector<LegacyScript> &scripts, const std::string &path);

}  // namespace zelt::rules

#endif  // ZELT_RULES_LEGACY_ARENA_BUILDER_H
