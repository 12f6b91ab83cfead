// Shared pieces of the engine's tests: simple rules, a full reset of the process-wide state the
// checks read, and the identifiers the rule counters were charged with.
#ifndef ZELT_TESTING_ENGINE_FIXTURE_H
#define ZELT_TESTING_ENGINE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "testing/legacy_db_writer.h"

namespace zelt::testing {

// A general rule without conditions that matches every flow beginning with prefix.
LegacyRule PrefixRule(uint64_t id, const std::string &prefix);

// Clears the global copy pointers and views (nothing is released: the caller owns the arena).
void ClearGlobalCopy();

// Back to the state of a fresh process: script-rules cache and index, global copy pointers,
// settings, whitelist state, counters, parameter store, RCE-logger mode, captured request
// variables, base directory.
void ResetEngineState();

// Compiles regex and installs it as the exclusion-list file "pd-combined-compiled" of a base
// directory dir, makes dir the base directory and loads the file. Throws std::runtime_error
// when the pattern does not compile.
void InstallExclusionPattern(const std::string &dir, const char *regex);

// Writes the description's files under dir (created when missing; no mapped twins) with an
// empty lock file, makes dir the base directory and loads the database with
// zelt_make_global_copy. Returns its result; release with zelt_free_global_copy.
int InstallAndLoadLegacy(const LegacyDescription &description, const std::string &dir);

// Identifiers charged to the rule counters, in first-charged order.
std::vector<uint32_t> TimedIds();

}  // namespace zelt::testing

#endif  // ZELT_TESTING_ENGINE_FIXTURE_H
