// A compiled set as the installer reads it: the files of a directory laid out like the installed
// base directory, each checked the way its loader checks it before anything is installed.
//
// A set holds a main database (the arena dump ".rules" or the combined database ".rules.v2",
// at either candidate location), optionally the rules whitelists, the exclusion list and the
// per-script rules
// (the script index and one arena dump per base name the index names). Mapped twins found in the
// directory are not taken: the installer makes them again for address ranges it chooses. Rule
// files the script index does not name are not part of the set (no loader would open them).
#ifndef ZELT_RULES_INSTALL_SET_H
#define ZELT_RULES_INSTALL_SET_H

#include <stdexcept>
#include <string>
#include <vector>

namespace zelt::rules {

// A failure of the install, with a message of the form "PATH: reason".
class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a file of a set is, in the order the installer puts them in place.
enum class SetFileKind {
  kScriptRules,  // phpvarnok.compiled.rules/<base>.srule, arena dump; mapped twin .sruledump
  kScriptIndex,  // phpvarnok.compiled.rules/autorules.slist, arena dump; twin .slistdump
  kWhitelist,    // rules_whitelist, applications/<name>_rules_whitelist
  kExclusionList,  // pd-combined-compiled, a compiled pattern
  kRules,        // .rules or sigs/PA_RULES_VERSION/.rules, arena dump; twin .rulesdump
  kCombined,     // .rules.v2 or sigs/PA_RULES_VERSION/.rules.v2
};

struct SetFile {
  SetFileKind kind;
  std::string relative;  // path under the set's directory and under the base directory
  std::string mapped;    // relative path of the mapped twin, empty when the kind has none
};

// Every name of the installed layout that belongs to a set: `relative` is one of them when the
// loader reads it as part of a set (arena dumps, mapped twins, combined files, whitelists, the
// exclusion list).
bool IsSetFileName(const std::string &relative);

// The files of the set in `dir`, sorted by kind and then by name. Throws InstallError naming the
// first file that fails its check, or the directory when it is not a complete set.
std::vector<SetFile> ReadCompiledSet(const std::string &dir);

// The set files (and mapped twins) installed under `base` now, relative paths, sorted.
std::vector<std::string> InstalledSetFiles(const std::string &base);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSTALL_SET_H
