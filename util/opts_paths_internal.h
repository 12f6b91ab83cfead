// Locations of the installed files. Every fixed file the library reads is named relative to
// one base directory (zelt_set_opts_base_dir in zelt/settings.h) and built here, so that a test
// or the demo can point the whole library at a directory of its own.
#ifndef ZELT_UTIL_OPTS_PATHS_INTERNAL_H
#define ZELT_UTIL_OPTS_PATHS_INTERNAL_H

#include <cstddef>

#include "zelt/paths.h"

namespace zelt {

// Paths and names live in buffers of this size: at most 4095 characters and the NUL.
inline constexpr size_t kPathBufferSize = ZELT_PATH_BUFFER_SIZE;

inline constexpr char kDefaultOptsBaseDir[] = "/usr/share/zelt-php-opts/";

// Relative names of the installed files.
inline constexpr char kExcludeListFile[] = "pd-combined-compiled";

// Writes "<base>/<relative>" into out, with exactly one '/' between the two when the base does
// not end with one (a relative name is used as given, so it should not begin with '/'). true on
// success; false, with out empty, when relative is NULL or the path would not fit in
// kPathBufferSize - 1 characters: a path is never cut.
bool OptsPath(const char *relative, char (&out)[kPathBufferSize]);

}  // namespace zelt

#endif  // ZELT_UTIL_OPTS_PATHS_INTERNAL_H
