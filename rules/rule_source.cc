// The rule source reader and its compiler: the members of format 1 that are not those of a
// legacy description are taken out first ("format", "combined", "exclusion_list"), and the rest
// of the document is read as a legacy description, so that both readers keep one table of their
// members and an unknown member anywhere is refused with its place.
#include "rules/rule_source.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <utility>

#include "rules/combined_load_check.h"
#include "rules/combined_source_check.h"
#include "rules/compiled_pcre.h"
#include "rules/file_bytes.h"
#include "rules/install_addresses.h"
#include "rules/json_reader.h"
#include "rules/legacy_arena_builder.h"
#include "rules/legacy_db_writer.h"
#include "rules/legacy_description.h"
#include "rules/pcre_options.h"
#include "rules/rule_references.h"
#include "rules/source_limits.h"
#include "rules/whitelist_writer.h"

namespace zelt::rules {
namespace {

using json::Fail;
using json::Integer;
using json::Item;
using json::Json;
using json::Member;
using json::Text;

// These names serve both as the keys looked up and erased in the document and as the places given
// in error messages.
constexpr const char *kFormatMember = "format";
constexpr const char *kCombinedMember = "combined";
constexpr const char *kExclusionMember = "exclusion_list";

constexpr std::string_view kGlobalWhitelist = "rules_whitelist";
constexpr std::string_view kApplicationsDir = "applications/";
constexpr std::string_view kApplicationSuffix = "_rules_whitelist";

void CheckFormat(const Json &doc) {
  const auto it = doc.find(kFormatMember);
  const std::string at = Member("", kFormatMember);
  if (it == doc.end()) {
    Fail(at, "missing: a rule source begins with \"format\": " +
                 std::to_string(kRuleSourceFormat));
  }
  if (!it->is_number_integer()) {
    Fail(at, "integer expected: a rule source begins with \"format\": " +
                 std::to_string(kRuleSourceFormat) + ", not " + it->dump());
  }
  if (Integer<int64_t>(*it, at) != kRuleSourceFormat) {
    Fail(at, "format " + it->dump() + " is not known; this reader reads format " +
                 std::to_string(kRuleSourceFormat));
  }
}

// A regex alone, or {"regex": ..., "options": [names] or integer}.
ExclusionList ReadExclusionList(const Json &v, const std::string &at) {
  ExclusionList list;
  // The short form leaves options at 0, so "abc" and {"regex": "abc"} give equal lists.
  if (v.is_string()) {
    list.regex = v.get<std::string>();
    return list;
  }
  bool has_regex = false;
  for (const auto &[key, f] : json::Object(v, at).items()) {
    const std::string w = Member(at, key);
    if (key == "regex") {
      list.regex = Text(f, w);
      has_regex = true;
    } else if (key == "options") {
      // An integer is taken as the complete option value and is not compared with the named
      // options.
      if (!f.is_array()) {
        list.options = Integer<int>(f, w);
        continue;
      }
      size_t i = 0;
      for (const Json &item : f) {
        const std::string iw = Item(w, i++);
        std::string name = Text(item, iw);
        // Only one prefix is removed, 5 characters long: "PCRE_DOTALL" becomes "DOTALL", while
        // "PCRE_PCRE_DOTALL" is still unknown after it.
        if (name.starts_with("PCRE_")) name.erase(0, 5);
        const std::optional<int> option = FindPcreOption(name);
        if (!option) Fail(iw, "unknown PCRE option \"" + name + "\"");
        // Names combine by OR, so a repeated name changes nothing, and NEWLINE_CR with NEWLINE_LF
        // gives the value of NEWLINE_CRLF.
        list.options |= *option;
      }
    } else {
      json::Unknown(w);
    }
  }
  // The flag tells an absent regex from an empty one; "regex": "" gets past this check.
  if (!has_regex) Fail(Member(at, "regex"), "missing");
  return list;
}

// The loader reads "rules_whitelist" and "applications/<name>_rules_whitelist" only; any other
// path would be written and never read, or written outside the directory.
void CheckWhitelistPaths(const std::vector<LegacyWhitelist> &whitelists) {
  for (size_t i = 0; i < whitelists.size(); ++i) {
    const std::string &path = whitelists[i].path;
    if (path == kGlobalWhitelist) continue;
    std::string_view name = path;
    // The prefix has 13 characters and the suffix 16, so a path needs at least 30. This refuses
    // "applications/_rules_whitelist", which has no name between them.
    const bool application = name.starts_with(kApplicationsDir) &&
                             name.ends_with(kApplicationSuffix) &&
                             name.size() > kApplicationsDir.size() + kApplicationSuffix.size();
    if (application) {
      name.remove_prefix(kApplicationsDir.size());
      // A slash left after the prefix would lead to another directory, so
      // "applications/a/b_rules_whitelist" and "applications/../b_rules_whitelist" fall through to
      // the error.
      if (name.find('/') == std::string_view::npos) continue;
    }
    Fail(Member(Item("/whitelists", i), "path"),
         "\"" + path + "\" is neither \"rules_whitelist\" nor "
         "\"applications/<name>_rules_whitelist\"");
  }
}

std::string Lowercase(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A script's base name names its rule files beside the index, as it is: the writer and the
// loader both append the suffix to the text, the loader to the text up to its first NUL. Two
// scripts with rules and one base would write one pair of files, the second's rules taking the
// first's place; a script without rules may name the base of one with rules, and shares its
// files. Bases that differ only in case are distinct files where file names tell case apart,
// and one file where they do not.
void CheckScriptBases(const std::vector<LegacyScript> &scripts, SourceWarnings &warnings) {
  std::map<std::string, size_t> written;           // base -> script
  std::map<std::string, size_t> written_caseless;  // lower-case base -> script
  for (size_t i = 0; i < scripts.size(); ++i) {
    const std::optional<std::string> &base = scripts[i].base;
    if (!scripts[i].rules || !base) continue;
    const std::string at = Member(Item("/scripts", i), "base");
    if (base->find('\0') != std::string::npos) Fail(at, "a base name cannot hold a NUL character");
    if (base->empty() || *base == "." || *base == ".." || base->find('/') != std::string::npos) {
      Fail(at, "\"" + *base + "\" cannot name a file beside the script index");
    }
    if (const auto [first, fresh] = written.emplace(*base, i); !fresh) {
      Fail(at, "base \"" + *base + "\" is already the base of " +
                   Item("/scripts", first->second) +
                   ": one script's rule files would overwrite the other's");
    }
    if (const auto [first, fresh] = written_caseless.emplace(Lowercase(*base), i); !fresh) {
      warnings.push_back({at, "base \"" + *base + "\" differs only in case from that of " +
                                  Item("/scripts", first->second) +
                                  ": where file names are compared without case, the rule "
                                  "files of both are one pair of files"});
    }
  }
}

// Returns the compiled pattern as raw bytes in a string, which may contain NULs, so its size and
// not a terminator marks the end. A PcreError is turned into a fault placed at "/exclusion_list",
// with PCRE's reason and offset kept in the message.
std::string CompileExclusionList(const ExclusionList &list) {
  const std::string at = Member("", kExclusionMember);
  try {
    const std::vector<unsigned char> code = CompilePcre(list.regex, list.options);
    return std::string(code.begin(), code.end());
  } catch (const PcreError &e) {
    Fail(at, "regex \"" + list.regex + "\" does not compile: " + e.reason + " at offset " +
                 std::to_string(e.offset));
  }
}

}  // namespace

RuleSource ParseRuleSource(std::string_view json_text) {
  Json doc = json::Parse(json_text, "not a JSON document");
  json::Object(doc, "");
  // Checked before the other members are read, so a source of another format is refused for its
  // format and not for some member this reader does not know.
  CheckFormat(doc);
  RuleSource source;
  if (const auto it = doc.find(kCombinedMember); it != doc.end()) {
    source.combined = ReadCombinedDocument(*it, Member("", kCombinedMember));
  }
  if (const auto it = doc.find(kExclusionMember); it != doc.end()) {
    source.exclusion_list = ReadExclusionList(*it, Member("", kExclusionMember));
  }
  // Erasing a key that is absent does nothing, so the optional members need no test. This has to
  // follow the reads above, which still use the values inside doc.
  doc.erase(kFormatMember);
  doc.erase(kCombinedMember);
  doc.erase(kExclusionMember);
  source.legacy = ReadLegacyDocument(doc);
  return source;
}

RuleSource ReadRuleSource(const std::string &path) {
  try {
    // Failures to read the file and faults in its content both pass through the catch below, so
    // either kind of message starts with the path.
    return ParseRuleSource(ReadFile(path));
  } catch (const std::runtime_error &e) {
    Fail(path + ": " + e.what());
  }
}

CompiledSource CompileRuleSource(const RuleSource &source) {
  CompiledSource compiled;
  compiled.source = &source;
  CheckLegacyDatabase(source.legacy.database);
  CheckLegacyScripts(source.legacy.scripts);
  CheckScriptBases(source.legacy.scripts, compiled.warnings);
  CheckWhitelistPaths(source.legacy.whitelists);
  CheckWriterLimits(source.legacy);
  if (source.combined) {
    const std::string at = Member("", kCombinedMember);
    SourceWarnings combined_warnings;
    try {
      const CombinedImage image = BuildCombinedImage(*source.combined);
      CheckCombinedConditionBits(*source.combined, combined_warnings);
      CheckCombinedLoads(*source.combined, image);
      compiled.combined_bytes = image.bytes;
    } catch (const SourceError &e) {
      throw e.Within(at);
    }
    for (const SourceWarning &w : combined_warnings) compiled.warnings.push_back(w.Within(at));
  }
  CheckRuleReferences(source, compiled.warnings);
  if (source.exclusion_list) compiled.exclusion_bytes = CompileExclusionList(*source.exclusion_list);
  return compiled;
}

void WriteCompiledSource(const CompiledSource &compiled, const std::string &dir) {
  // The twins of one set record ranges apart from each other, as install makes them.
  MappedTwinMaker twins;
  WriteLegacyFiles(compiled.source->legacy, dir,
                   [&](const std::string &dump, const std::string &twin) {
                     if (!twins.Make(dump, twin)) {
                       Fail(twin + ": the mapped form cannot be made from " + dump);
                     }
                   });
  if (compiled.combined_bytes) WriteFile(dir + "/" + kCombinedSecondFile, *compiled.combined_bytes);
  if (compiled.exclusion_bytes) WriteFile(dir + "/" + kExclusionListFile, *compiled.exclusion_bytes);
}

// Works from the source alone, without compiling it. This list repeats the writer's order and
// conditions by hand, so a change to what is written must be made here as well. One whitelist and
// one script with rules, with neither optional member, give 1 + 2 + 2 + 2 = 7 paths.
std::vector<std::string> CompiledFiles(const RuleSource &source) {
  std::vector<std::string> files;
  for (const LegacyWhitelist &wl : source.legacy.whitelists) files.push_back(wl.path);
  files.push_back(kRulesFile);
  files.push_back(kRulesMappedFile);
  // One script is enough for the two index files, even if it has no rules of its own.
  if (!source.legacy.scripts.empty()) {
    const std::string dir = std::string(kScriptRulesDir) + "/";
    files.push_back(dir + kScriptIndexFile);
    files.push_back(dir + kScriptIndexMappedFile);
    for (const LegacyScript &s : source.legacy.scripts) {
      if (!s.rules) continue;
      // The base is dereferenced without a test, so a script with rules must have one by now.
      files.push_back(dir + *s.base + kScriptRulesSuffix);
      files.push_back(dir + *s.base + kScriptRulesMappedSuffix);
    }
  }
  if (source.combined) files.push_back(kCombinedSecondFile);
  if (source.exclusion_list) files.push_back(kExclusionListFile);
  return files;
}

}  // namespace zelt::rules
