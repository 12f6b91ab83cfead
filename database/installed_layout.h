// Names of the installed layout, relative to the base directory (util/opts_paths). The loaders
// build their paths from these, and the rules tool lays out and recognises a set with them.
#ifndef ZELT_DATABASE_INSTALLED_LAYOUT_H
#define ZELT_DATABASE_INSTALLED_LAYOUT_H

namespace zelt::layout {

// The versioned directory of the first candidate of each database.
inline constexpr char kVersionedDir[] = "sigs/PA_RULES_VERSION/";
inline constexpr char kRulesFile[] = ".rules";          // legacy database, an arena dump
inline constexpr char kRulesMappedFile[] = ".rulesdump";  // its mapped form
inline constexpr char kCombinedFile[] = ".rules.v2";
inline constexpr char kLockFile[] = ".zelt-lock";
// Held shared by a whole load, exclusively by an installer while it puts a set in place.
inline constexpr char kSetLockFile[] = ".zelt-set-lock";

// Held exclusively by an installer for the whole of one install, from its first look at the
// base to its last removal, so that installs on one base run one after another. No load takes
// it: loads wait only for the set lock, which an installer holds while it renames.
inline constexpr char kInstallerLockFile[] = ".zelt-install-lock";

// Written by the installer, as the last rename of each install, under the set lock. Text; its
// first line is "serial N", N growing by one per install (1 for the first): a host that keeps
// the identity and time of this file from its load finds out with one stat whether a newer set
// is in place.
inline constexpr char kSetFile[] = ".zelt-set";

// The exclusion list, one compiled pattern read whole (zelt_load_exclude_list).
inline constexpr char kExcludeListFile[] = "pd-combined-compiled";

inline constexpr char kDefaultWhitelist[] = "rules_whitelist";
inline constexpr char kApplicationsDir[] = "applications/";
inline constexpr char kAppWhitelistSuffix[] = "_rules_whitelist";  // after the application name

inline constexpr char kScriptRulesDir[] = "phpvarnok.compiled.rules/";
inline constexpr char kScriptIndexFile[] = "autorules.slist";
inline constexpr char kScriptIndexMappedFile[] = "autorules.slistdump";
inline constexpr char kScriptRulesSuffix[] = ".srule";  // after a script's base name
inline constexpr char kScriptRulesMappedSuffix[] = ".sruledump";
// In the script rules directory: locked shared by every process that reads the directory.
inline constexpr char kScriptRulesGenerationLock[] = ".zelt-generation";

}  // namespace zelt::layout

#endif  // ZELT_DATABASE_INSTALLED_LAYOUT_H
