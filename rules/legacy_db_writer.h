// Writer of legacy rules databases for the rules tool and the tests: a description
// (legacy_model.h, built in C++ or read from JSON by legacy_description.h) becomes the files of
// an installed layout, the arena dumps (legacy_arena_builder.h), their mapped twins and the
// whitelist files.
//
// Every failure (a bad description, a pattern that does not compile, a file that cannot be
// written) throws std::runtime_error with a message naming what failed.
#ifndef ZELT_RULES_LEGACY_DB_WRITER_H
#define ZELT_RULES_LEGACY_DB_WRITER_H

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

// The mapped twin of an arena dump file (brp_create_mmap_dump), moved to a range of its own
// (MoveMappedDump), so that the twins of one installation can be mapped together and a later
// allocation of the test process does not take the range first.
void WriteMappedDump(const std::string &dump_path, const std::string &mapped_path);

// Rewrites the mapped dump at mapped_path, converted from dump_path, for a range of its own
// (QuietAddressRange): its recorded address and, from the dump's relocation entries, every
// pointer of its arena.
void MoveMappedDump(const std::string &dump_path, const std::string &mapped_path);

// A page-aligned address range of len bytes in a part of the address space that neither the
// kernel's choice of mapping addresses nor the sanitizers' allocators use; each call gives a
// range of its own. Nothing is mapped there.
uint64_t QuietAddressRange(uint64_t len);

// Everything of a description under `base_dir` (created when missing): kRulesFile, and, when
// there are scripts, kScriptRulesDir/ with the index and the rule files; with `mapped` also the
// mapped twin of each file. The mapped twins record distinct address ranges, so that a loader
// can hold all of them mapped at once.
void WriteLegacyFiles(const LegacyDescription &description, const std::string &base_dir,
                      bool mapped = true);

}  // namespace zelt::rules

#endif  // ZELT_RULES_LEGACY_DB_WRITER_H
