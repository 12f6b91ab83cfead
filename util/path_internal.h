// Internals of the path helpers and the danger-mark test, for the other util files and tests.
#ifndef ZELT_UTIL_PATH_INTERNAL_H
#define ZELT_UTIL_PATH_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "zelt/paths.h"

namespace zelt {

// Paths live in buffers of this size: at most 4095 characters and the NUL.
inline constexpr size_t kPathBuffer = ZELT_PATH_BUFFER_SIZE;

// The lexical absolute form of zelt_realpath_local, whole, in a full path buffer. false when
// a relative path's base or joined text is too long (out then holds nothing useful).
bool BuildLocalPath(const char *path, const char *base, char (&out)[kPathBuffer]);

// The directory against which a relative link target of the link at path is taken: everything
// before the last slash, or "/" when that is empty (a link at the root) or path has no slash.
void LinkDirectory(const char *path, char (&out)[kPathBuffer]);

// Cache of zelt_is_valid_ptr: page size (0 until first use) with its mask, and the lowest and
// highest page start found mapped (all ones and 0 while none is known).
struct ValidPtrCache {
  uint64_t page_size;
  uint64_t page_mask;
  uint64_t lowest_valid_page;
  uint64_t highest_valid_page;
};

extern ValidPtrCache valid_ptr_cache;

// Forgets every page found so far. For tests.
void ResetValidPtrCache();

}  // namespace zelt

#endif  // ZELT_UTIL_PATH_INTERNAL_H
