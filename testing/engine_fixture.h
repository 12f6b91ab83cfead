// Shared pieces of the engine's tests: simple rules, the exclusion pattern, and the identifiers
// the rule counters were charged with. The state between cases is reset with
// zelt::ResetLibraryState (engine/library_state.h).
#ifndef ZELT_TESTING_ENGINE_FIXTURE_H
#define ZELT_TESTING_ENGINE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "rules/combined_db_writer.h"
#include "rules/legacy_db_writer.h"

namespace zelt::testing {

// A general rule without conditions that matches every flow beginning with prefix.
rules::LegacyRule PrefixRule(uint64_t id, const std::string &prefix);

// Compiles regex and installs it as the exclusion-list file "pd-combined-compiled" of a base
// directory dir, makes dir the base directory and loads the file. Throws PcreError (a
// std::runtime_error) when the pattern does not compile.
void InstallExclusionPattern(const std::string &dir, const char *regex);

// Writes the description's files under dir (created when missing; no mapped twins) with an
// empty lock file, makes dir the base directory and loads the database with
// zelt_make_global_copy. Returns its result; release with zelt_free_global_copy.
int InstallAndLoadLegacy(const rules::LegacyDescription &description, const std::string &dir);

// Makes base the installed base directory, writes image there as its combined database
// (kCombinedSecondFile) and loads it; returns zelt_pd_database_init's result.
int InstallCombinedDatabase(const rules::CombinedImage &image, const std::string &base);

// Writes the description's files under base (no mapped twins), makes base the installed base
// directory, restores the rules dump, points the global copy state at its root and loads the
// script index, as the loader does. Returns the restored arena, which the caller releases with
// free once the global copy no longer points into it; throws std::runtime_error when the dump
// does not restore.
void *LoadLegacyDatabase(const rules::LegacyDescription &description, const std::string &base);

// Identifiers charged to the rule counters, in first-charged order.
std::vector<uint32_t> TimedIds();

}  // namespace zelt::testing

#endif  // ZELT_TESTING_ENGINE_FIXTURE_H
