// Danger marks: entries of the marks directory named by the lowercase hexadecimal SHA-256 of a
// file's absolute path (64 characters, no extension, the NUL not hashed). The directory is
// written elsewhere; here it is only looked up, through its open descriptor.

#include <fcntl.h>
#include <libgen.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "util/path_internal.h"
#include "zelt/paths.h"

namespace zelt {
namespace {

// ------------------------------------------------------------------------------------------
// Internals
// ------------------------------------------------------------------------------------------

constexpr size_t kMarkNameLength = 2 * SHA256_DIGEST_LENGTH;

// 1 when the marks directory holds an entry named by the hash of path (links followed).
bool HasMark(int marks_fd, const char *path) {
  char name[kMarkNameLength + 1];
  zelt_make_sha256_ex(path, std::strlen(path), name);
  name[kMarkNameLength] = '\0';
  struct stat st;
  return fstatat(marks_fd, name, &st, 0) == 0;
}

// Directory part of script as dirname(3) gives it ("." for a bare name, "/" at the root),
// taken from a copy cut to 4095 characters.
const char *ScriptDirectory(const char *script, char (&copy)[kPathBufferSize]) {
  const size_t n = strnlen(script, kPathBufferSize - 1);
  std::memcpy(copy, script, n);
  copy[n] = '\0';
  return dirname(copy);
}

// The mark of the link at path's target, one level deep: an absolute target is hashed as read,
// a relative one after it is made absolute against the link's directory.
bool LinkTargetHasMark(int marks_fd, const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[kPathBufferSize];
  const ssize_t n = readlink(path, target, kPathBufferSize - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  if (target[0] == '/') return HasMark(marks_fd, target);
  char directory[kPathBufferSize];
  DirectoryOf(path, directory);
  char absolute[kPathBufferSize];
  if (zelt_realpath_local(target, directory, absolute, kPathBufferSize) == nullptr) return false;
  return HasMark(marks_fd, absolute);
}

}  // namespace

// "Everything before the last slash" alone would leave a link at the root (/l) with an empty
// directory, and its relative target would then be hashed as a relative path.
void DirectoryOf(const char *path, char (&out)[kPathBufferSize]) {
  const char *slash = std::strrchr(path, '/');
  const size_t n = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
  if (n == 0 || n > kPathBufferSize - 1) {
    out[0] = '/';
    out[1] = '\0';
    return;
  }
  std::memcpy(out, path, n);
  out[n] = '\0';
}

}  // namespace zelt

// ------------------------------------------------------------------------------------------
// API
// ------------------------------------------------------------------------------------------

extern "C" {

void zelt_make_sha256_ex(const void *data, size_t length, char *out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char *>(data), length, digest);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
}

// Work for an unmarked regular file: one SHA-256, one fstatat(2) and one lstat(2); a symbolic
// link adds readlink(2), a second hash and a second fstatat(2).
int zelt_check_if_file_marked_as_danger(const char *file, const char *script, int marks_fd) {
  if (marks_fd < 0 || file == nullptr || script == nullptr) return 0;
  char script_copy[zelt::kPathBufferSize];
  const char *directory = zelt::ScriptDirectory(script, script_copy);
  char absolute[zelt::kPathBufferSize];
  if (zelt_realpath_local(file, directory, absolute, zelt::kPathBufferSize) == nullptr) return 0;
  if (zelt::HasMark(marks_fd, absolute)) return 1;
  return zelt::LinkTargetHasMark(marks_fd, absolute) ? 1 : 0;
}

}  // extern "C"
