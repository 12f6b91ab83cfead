// Putting a compiled set in place under a base directory while loaders in other processes may
// be reading it.
//
// Every file is written beside its final name (a temporary in the same directory, synced) and
// renamed over it; nothing installed is ever rewritten in place. The per-script rules are
// staged as a whole new directory, which is exchanged with the installed one in one step. The
// mapped twins are converted from the staged arena dumps for address ranges that collide
// neither with each other nor with the twins of the set installed now
// (rules/install_addresses.h). Only when every file is staged does the install change
// anything: under exclusive locks on ".zelt-set-lock" (which every load holds, shared, from
// start to end) and ".zelt-lock" (which a load holds while it restores a ".rules") it exchanges
// the script rules directory, renames the new files over the old ones, removes the files of
// the old set that the new one does not have and, last, renames the set file ".zelt-set" (its
// first line "serial N", one more than the one it replaces) into place. A load therefore reads
// one set: the one before the install or the one after; and a host that sees the set file
// change finds the whole new set behind it.
//
// Staging. The temporaries are named after the installing process (rules/staging.h): an
// interrupt before the locks are held removes them and leaves the installed set as it was;
// once they are held the renames run to their end and the signal is handled afterwards. An
// install first removes the staging of installs whose process is gone.
//
// Later reads. A process reads a script's rules when the script is first asked for, from the
// directory it opened at load time, so it keeps reading the set it loaded. The replaced
// directory is kept under a retired name while any process holds the shared lock on its
// ".zelt-generation" file, and removed by the first install that finds it unlocked.
//
// Order of the renames, for loaders that do not take the set lock. A load reads the main
// database first (".rules.v2", else ".rules" or its ".rulesdump"), then the rules whitelist and
// the script index. The main database is renamed last of the set's files, so a load that sees
// the new main database sees the new whitelists, exclusion list and per-script files as well.
// Within a pair the ".rulesdump" goes first: the new ".rulesdump" beside the old ".rules" is not
// older and is mapped (or, when it does not map, the old ".rules" is read: the old set); the new
// ".rules" then joins it. Both get one modification time, later than that of every main
// database file installed before, so that the new pair also wins the loader's choice between
// the two candidate locations. The exclusion list gets that time too: a process reads it again
// only when its time is later than that of the copy it holds. Files of the old set that the new
// one lacks are removed afterwards, the main database first: a combined database that the new
// set does not have would otherwise keep being preferred.
#ifndef ZELT_RULES_INSTALL_COMMIT_H
#define ZELT_RULES_INSTALL_COMMIT_H

#include <string>

#include "database/installed_layout.h"

namespace zelt::rules {

// Installs the compiled set in `dir` under `base` (created when missing). Throws InstallError
// (rules/install_set.h) when the set is refused or a file cannot be staged; the installed files
// are then as they were.
void InstallSet(const std::string &dir, const std::string &base);

// The name of the lock file under the base directory.
inline constexpr const char *kInstallLockFile = layout::kLockFile;

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSTALL_COMMIT_H
