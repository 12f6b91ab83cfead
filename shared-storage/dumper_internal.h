// The restorer of arena dump files, with the reason of a refusal, for tests; brp_restore_dump
// is this without the reason.
#ifndef ZELT_SHARED_STORAGE_DUMPER_INTERNAL_H
#define ZELT_SHARED_STORAGE_DUMPER_INTERNAL_H

#include "shared-storage/dump_reader.h"

namespace zelt::dump {

// The restored arena (the caller frees it), or NULL with *reason saying which check refused
// the file; *reason is kNone on success. Nothing is left open or allocated after a refusal.
void *RestoreDumpWithReason(const char *path, int key, Refusal *reason);

// brp_restore_dump of the file `name` in the directory open as `dirfd`: a loader that keeps
// the directory it chose reads every later file of it from there, whatever the path now names.
void *RestoreDumpAt(int dirfd, const char *name, int key);

}  // namespace zelt::dump

#endif  // ZELT_SHARED_STORAGE_DUMPER_INTERNAL_H
