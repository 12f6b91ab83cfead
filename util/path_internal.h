// Internals of the path helpers and the danger-mark test, for the other util files and tests.
#ifndef ZELT_UTIL_PATH_INTERNAL_H
#define ZELT_UTIL_PATH_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "util/opts_paths_internal.h"
#include "zelt/paths.h"

namespace zelt {

// The lexical absolute form of zelt_realpath_local, whole, in a full path buffer. false when
// a relative path's base or joined text is too long (out then holds nothing useful).
bool BuildLocalPath(const char *path, const char *base, char (&out)[kPathBufferSize]);

// The directory of path, against which a relative name found beside it is taken (a link's
// relative target, a script's relative parameter paths): everything before the last slash, or
// "/" when that is empty (an entry of the root), when path has no slash, or when the directory
// would not fit the buffer. An empty base would make a relative name resolve against the
// process's working directory.
void DirectoryOf(const char *path, char (&out)[kPathBufferSize]);

// Cache of zelt_is_valid_ptr: page size (0 until first use) with its mask, and the lowest and
// highest page start found mapped (all ones and 0 while none is known).
struct ValidPtrCache {
  uint64_t page_size;
  uint64_t page_mask;
  uint64_t lowest_valid_page;
  uint64_t highest_valid_page;
};

// The one instance, private to paths.cc.
const ValidPtrCache &ValidPtrCacheState();

// Forgets every page found so far.
void ResetValidPtrCache();

}  // namespace zelt

#endif  // ZELT_UTIL_PATH_INTERNAL_H
