// The files of a legacy installation: the whitelist files, the arena dumps of the database, the
// script index and the script rule files, and their mapped twins.
#include "rules/legacy_db_writer.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "rules/file_bytes.h"
#include "rules/json_reader.h"
#include "rules/whitelist_writer.h"

namespace zelt::rules {
namespace {

using json::Fail;

// An existing directory is no error for create_directories; what it reports in ec goes to Fail
// with the path in front.
void MakeDirectory(const std::string &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) Fail(dir + ": " + ec.message());
}

}  // namespace

void WriteLegacyFiles(const LegacyDescription &description, const std::string &base_dir,
                      const MappedTwinWriter &twins) {
  // Both checks run before the first directory is made, so a description they refuse leaves the
  // disk untouched.
  CheckLegacyDatabase(description.database);
  CheckLegacyScripts(description.scripts);
  MakeDirectory(base_dir);
  auto mapped_twin = [&](const std::string &dump_path, const std::string &mapped_path) {
    // Calling an empty std::function would throw std::bad_function_call, so this test is what
    // makes twins optional.
    if (twins) twins(dump_path, mapped_path);
  };
  for (const LegacyWhitelist &wl : description.whitelists) {
    const std::string path = base_dir + "/" + wl.path;
    const size_t slash = path.rfind('/');
    // A whitelist path may name a subdirectory: "applications/shop" needs base_dir/applications to
    // exist before the file is written.
    if (slash != std::string::npos) std::filesystem::create_directories(path.substr(0, slash));
    WriteWhitelistFile(path, wl.version == 3 ? WhitelistV3File(wl.entries)
                                             : WhitelistV4File(wl.entries));
  }
  const std::string rules = base_dir + "/" + kRulesFile;
  WriteRulesDump(description.database, rules);
  mapped_twin(rules, base_dir + "/" + kRulesMappedFile);
  if (description.scripts.empty()) return;

  const std::string dir = base_dir + "/" + kScriptRulesDir;
  MakeDirectory(dir);
  const std::string index = dir + "/" + kScriptIndexFile;
  WriteScriptIndexDump(description.scripts, index);
  mapped_twin(index, dir + "/" + kScriptIndexMappedFile);
  for (const LegacyScript &s : description.scripts) {
    // A script without rules stays in the index but gets no file, while an empty list gets one.
    // Dereferencing s.base below relies on CheckLegacyScripts having refused rules without a base
    // name.
    if (!s.rules) continue;
    const std::string file = dir + "/" + *s.base + kScriptRulesSuffix;
    WriteScriptRulesDump(*s.rules, file);
    mapped_twin(file, dir + "/" + *s.base + kScriptRulesMappedSuffix);
  }
}


}  // namespace zelt::rules
