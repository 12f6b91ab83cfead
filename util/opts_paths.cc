// The base directory of the installed files and the one place where their paths are built.

#include "util/opts_paths_internal.h"

#include <cstring>

#include "zelt/settings.h"

namespace zelt {
namespace {

// The base directory in use: always a NUL-terminated, non-empty text of at most
// kPathBufferSize - 1 characters.
struct OptsPathsState {
  char base_dir[kPathBufferSize];
};

constinit OptsPathsState opts_paths = [] {
  OptsPathsState s{};
  for (size_t i = 0; i < sizeof kDefaultOptsBaseDir; ++i) s.base_dir[i] = kDefaultOptsBaseDir[i];
  return s;
}();

}  // namespace

bool OptsPath(const char *relative, char (&out)[kPathBufferSize]) {
  out[0] = '\0';
  if (relative == nullptr) return false;
  const size_t base_len = std::strlen(opts_paths.base_dir);
  const size_t rel_len = std::strlen(relative);
  const size_t slash = opts_paths.base_dir[base_len - 1] == '/' ? 0 : 1;
  if (base_len + slash + rel_len >= kPathBufferSize) return false;
  std::memcpy(out, opts_paths.base_dir, base_len);
  if (slash != 0) out[base_len] = '/';
  std::memcpy(out + base_len + slash, relative, rel_len + 1);
  return true;
}

}  // namespace zelt

extern "C" int zelt_set_opts_base_dir(const char *dir) {
  using zelt::opts_paths;
  if (dir == nullptr) dir = zelt::kDefaultOptsBaseDir;
  const size_t len = std::strlen(dir);
  if (len == 0 || len >= zelt::kPathBufferSize) return -1;
  std::memcpy(opts_paths.base_dir, dir, len + 1);
  return 0;
}

extern "C" const char *zelt_get_opts_base_dir(void) { return zelt::opts_paths.base_dir; }
