// Writer of legacy rules databases for the rules tool and the tests: a description
// (legacy_model.h, built in C++ or read from JSON by legacy_description.h) becomes the files of
// an installed layout, the arena dumps (legacy_arena_builder.h), their mapped twins and the
// whitelist files.
//
// Every failure (a bad description, a pattern that does not compile, a file that cannot be
// written) throws std::runtime_error with a message naming what failed.
#ifndef ZELT_RULES_LEGACY_DB_WRITER_H
#define ZELT_RULES_LEGACY_DB_WRITER_H

#include <functional>
#include <string>

#include "database/installed_layout.h"
#include "rules/legacy_arena_builder.h"
#include "rules/legacy_description.h"
#include "rules/legacy_model.h"

namespace zelt::rules {

// File names, as found under a base directory of the installed layout.
inline constexpr const char *kRulesFile = layout::kRulesFile;
inline constexpr const char *kRulesMappedFile = ".rulesdump";
inline constexpr const char *kScriptRulesDir = "phpvarnok.compiled.rules";
inline constexpr const char *kScriptIndexFile = "autorules.slist";
inline constexpr const char *kScriptIndexMappedFile = "autorules.slistdump";
inline constexpr const char *kScriptRulesSuffix = ".srule";
inline constexpr const char *kScriptRulesMappedSuffix = ".sruledump";

// Makes the mapped twin at mapped_path of the arena dump file at dump_path; throws
// std::runtime_error when it cannot. The rules tool converts at ranges it chooses as the
// installer does (rules/install_addresses.h); tests that map the twins in their own process
// move them to ranges of their own (testing/quiet_twins.h).
using MappedTwinWriter =
    std::function<void(const std::string &dump_path, const std::string &mapped_path)>;

// Everything of a description under `base_dir` (created when missing): kRulesFile, and, when
// there are scripts, kScriptRulesDir/ with the index and the rule files; with `twins` (not
// empty) also the mapped twin of each file, made by it in the order the files are written.
void WriteLegacyFiles(const LegacyDescription &description, const std::string &base_dir,
                      const MappedTwinWriter &twins);

}  // namespace zelt::rules

#endif  // ZELT_RULES_LEGACY_DB_WRITER_H
