// Writer of legacy rules databases for tests and the demo: a description (legacy_model.h, built
// in C++ or read from JSON by legacy_description.h) becomes the files of an installed layout,
// the arena dumps (legacy_arena_builder.h), their mapped twins and the whitelist files.
//
// Every failure (a bad description, a pattern that does not compile, a file that cannot be
// written) throws std::runtime_error with a message naming what failed.
#ifndef ZELT_TESTING_LEGACY_DB_WRITER_H
#define ZELT_TESTING_LEGACY_DB_WRITER_H

#include <string>

#include "testing/legacy_arena_builder.h"
#include "testing/legacy_description.h"
#include "testing/legacy_model.h"

namespace zelt::testing {

// File names, as found under a base directory of the installed layout.
inline constexpr const char *kRulesFile = ".rules";
inline constexpr const char *kRulesMappedFile = ".rulesdump";
inline constexpr const char *kScriptRulesDir = "phpvarnok.compiled.rules";
inline constexpr const char *kScriptIndexFile = "autorules.slist";
inline constexpr const char *kScriptIndexMappedFile = "autorules.slistdump";
inline constexpr const char *kScriptRulesSuffix = ".srule";
inline constexpr const char *kScriptRulesMappedSuffix = ".sruledump";

// The mapped twin of an arena dump file (brp_create_mmap_dump). Files made by separate calls
// may record the same address range; a process can then map only one of them at a time.
void WriteMappedDump(const std::string &dump_path, const std::string &mapped_path);

// Everything of a description under `base_dir` (created when missing): kRulesFile, and, when
// there are scripts, kScriptRulesDir/ with the index and the rule files; with `mapped` also the
// mapped twin of each file. The mapped twins record distinct address ranges, so that a loader
// can hold all of them mapped at once.
void WriteLegacyFiles(const LegacyDescription &description, const std::string &base_dir,
                      bool mapped = true);

}  // namespace zelt::testing

#endif  // ZELT_TESTING_LEGACY_DB_WRITER_H
