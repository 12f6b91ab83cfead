// The rule source, format 1: one JSON document that gives the whole installed layout of a rules
// database (docs/rule-source.md describes every member).
//
//   {"format": 1,                      required; the only format this reader knows
//    <the members of a legacy description>  (legacy_description.h): the rules database, the
//                                        per-script rules ("scripts") and the whitelist files
//                                        ("whitelists": rules_whitelist, applications/<name>)
//    "combined": {...},                optional: the combined database (combined_db_writer.h)
//    "exclusion_list": "regex"}        optional: the exclusion-list pattern
//
// Unknown members are errors. Every fault of a source, found while reading it or while checking
// what it asks for (a pattern PCRE refuses, a scanner Hyperscan refuses, a group member without
// its rule), throws SourceError (json_reader.h) with the place as a JSON pointer into the source.
// What is valid but probably not meant (a rule in no group, a chain that matches every call) is
// a SourceWarning (source_warning.h), with its place likewise.
#ifndef ZELT_RULES_RULE_SOURCE_H
#define ZELT_RULES_RULE_SOURCE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/combined_db_writer.h"
#include "rules/legacy_model.h"
#include "rules/source_warning.h"

namespace zelt::rules {

inline constexpr int kRuleSourceFormat = 1;

// The exclusion-list file under a base directory: the compiled pattern alone.
inline constexpr const char *kExclusionListFile = "pd-combined-compiled";

// The pattern of the exclusion list: a regex and its PCRE compile options.
struct ExclusionList {
  std::string regex;
  int options = 0;

  bool operator==(const ExclusionList &) const = default;
};

struct RuleSource {
  LegacyDescription legacy;
  std::optional<CombinedDatabase> combined;
  std::optional<ExclusionList> exclusion_list;

  bool operator==(const RuleSource &) const = default;
};

RuleSource ParseRuleSource(std::string_view json_text);
// The source in the file at path; a fault is reported with the path in front of its message.
RuleSource ReadRuleSource(const std::string &path);

// The files of a source, compiled in memory, before anything is written: the combined database
// and the exclusion list are built here; the legacy files are checked (their arena dumps are
// written by WriteCompiledSource, which builds them where they go).
struct CompiledSource {
  const RuleSource *source = nullptr;
  std::optional<std::string> combined_bytes;   // kCombinedSecondFile
  std::optional<std::string> exclusion_bytes;  // kExclusionListFile
  SourceWarnings warnings;                     // of the whole source, in the order found
};

// Checks the whole source and compiles what can be compiled in memory. Throws SourceError for
// the first fault; the warnings of a source without faults are in the result.
CompiledSource CompileRuleSource(const RuleSource &source);

// Writes every file of a compiled source under dir, an existing directory: the legacy files
// (WriteLegacyFiles, with the mapped twins, converted at ranges apart from each other as
// install converts them: rules/install_addresses.h), the combined database and the exclusion list.
// Throws std::runtime_error when a file cannot be written.
void WriteCompiledSource(const CompiledSource &compiled, const std::string &dir);

// The relative paths of the files WriteCompiledSource writes, in the order it writes them.
std::vector<std::string> CompiledFiles(const RuleSource &source);

}  // namespace zelt::rules

#endif  // ZELT_RULES_RULE_SOURCE_H
