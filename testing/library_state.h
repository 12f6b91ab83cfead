// One reset for the whole library: every module's process-wide state back to that of a fresh
// process, through each module's own reset, as a test needs it between cases.
#ifndef ZELT_TESTING_LIBRARY_STATE_H
#define ZELT_TESTING_LIBRARY_STATE_H

namespace zelt {

// Releases every loaded database and cache, closes what the settings hold, and returns every
// module to its start state: loader, per-script rules, combined database, global copy, current
// script, settings, captured request variables, request buffers, installed-files base
// directory, whitelist, counters, valid-pointer cache, parameter store and the calling thread's
// RCE-logger mode.
void ResetLibraryState();

}  // namespace zelt

#endif  // ZELT_TESTING_LIBRARY_STATE_H
