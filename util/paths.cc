// Lexical path normalisation, absolute forms against a base, real paths, and two small
// helpers: a number as hexadecimal text and a mapped-page test.
//
// Every work buffer is a kPathBufferSize-byte array on the stack; every copy into a caller's
// buffer is bounded by its size and leaves a NUL inside it.

#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "util/path_internal.h"
#include "zelt/paths.h"

namespace zelt {

namespace {

constinit ValidPtrCache valid_ptr_cache = {0, 0, ~uint64_t{0}, 0};

// ------------------------------------------------------------------------------------------
// Internals
// ------------------------------------------------------------------------------------------

// The normalised text being built in a caller's buffer. It never holds more than
// kPathBufferSize - 1 characters, so the NUL always fits.
class NormalisedText {
 public:
  explicit NormalisedText(char *out) : out_(out) {}

  bool Append(char c) {
    if (length_ >= kPathBufferSize - 1) return false;
    out_[length_++] = c;
    return true;
  }
  // Removes the last component with the slash before it; all of the text when it has no slash.
  void DropLastComponent() {
    while (length_ > 0 && out_[length_ - 1] != '/') --length_;
    if (length_ > 0) --length_;
  }
  bool empty() const { return length_ == 0; }
  char *Finish() {
    out_[length_] = '\0';
    return out_;
  }
  // A text that does not fit leaves out empty rather than holding a cut, unterminated prefix.
  char *Fail() {
    out_[0] = '\0';
    return nullptr;
  }

 private:
  char *out_;
  size_t length_ = 0;
};

// Copies text into out (size bytes, size >= 1), cut to size - 1 characters, with a NUL.
void CopyBounded(std::string_view text, char *out, size_t size) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

bool BuildLocalPath(const char *path, const char *base, char (&out)[kPathBufferSize]) {
  if (path[0] == '/') {
    if (zelt_resolve_path(path, out) == nullptr) CopyBounded(path, out, kPathBufferSize);
    return true;
  }
  char joined[kPathBufferSize];
  if (zelt_resolve_path(base, joined) == nullptr) return false;
  size_t length = std::strlen(joined);
  const size_t path_length = std::strlen(path);
  const size_t separator = length > 0 ? 1 : 0;
  if (length + separator + path_length > kPathBufferSize - 1) return false;
  if (separator != 0) joined[length++] = '/';
  std::memcpy(joined + length, path, path_length + 1);
  return zelt_resolve_path(joined, out) != nullptr;
}

const ValidPtrCache &ValidPtrCacheState() { return valid_ptr_cache; }

void ResetValidPtrCache() { valid_ptr_cache = {0, 0, ~uint64_t{0}, 0}; }

}  // namespace zelt

// ------------------------------------------------------------------------------------------
// API
// ------------------------------------------------------------------------------------------

extern "C" {

// One pass over path with a look-ahead at each slash; work proportional to the input.
char *zelt_resolve_path(const char *path, char *out) {
  if (path == nullptr || out == nullptr) return nullptr;
  zelt::NormalisedText text(out);
  size_t i = 0;
  while (path[i] != '\0') {
    if (path[i] != '/') {
      if (!text.Append(path[i])) return text.Fail();
      ++i;
      continue;
    }
    const char *next = path + i + 1;
    if (next[0] == '/') {  // "//": keep only the last slash of a run
      i += 1;
    } else if (next[0] == '.' && next[1] == '/') {  // "/./"
      i += 2;
    } else if (next[0] == '.' && next[1] == '.' && next[2] == '/') {  // "/../"
      text.DropLastComponent();
      i += 3;
    } else if (next[0] == '\0') {  // final slash: kept only when it is the whole result
      if (text.empty() && !text.Append('/')) return text.Fail();
      i += 1;
    } else {
      if (!text.Append('/')) return text.Fail();
      i += 1;
    }
  }
  return text.Finish();
}

char *zelt_realpath_local(const char *path, const char *base, char *out, int out_size) {
  if (path == nullptr || base == nullptr || out == nullptr || out_size < 1) return nullptr;
  char local[zelt::kPathBufferSize];
  if (!zelt::BuildLocalPath(path, base, local)) return nullptr;
  zelt::CopyBounded(local, out, static_cast<size_t>(out_size));
  return out;
}

// The resolution works on the whole candidate, not on its copy in out, so a short out buffer
// never makes realpath(3) see a cut path.
int zelt_translate_to_real_path(const char *path, const char *base, char *out, int out_size) {
  if (path == nullptr || base == nullptr || out == nullptr || out_size < 1) return 1;
  char local[zelt::kPathBufferSize];
  if (!zelt::BuildLocalPath(path, base, local)) {
    out[0] = '\0';
    return 1;
  }
  zelt::CopyBounded(local, out, static_cast<size_t>(out_size));
  char resolved[zelt::kPathBufferSize];  // realpath(3) writes at most PATH_MAX (4096) bytes
  if (realpath(local, resolved) == nullptr) return 1;
  const size_t length = std::strlen(resolved);
  if (length >= static_cast<size_t>(out_size)) return 1;
  std::memcpy(out, resolved, length + 1);
  return 0;
}

int zelt_hex(uint64_t value, char *out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (out == nullptr) return 0;
  int digits = 0;
  for (uint64_t v = value; v != 0; v >>= 4) ++digits;
  for (int i = 0; i < digits; ++i) {
    out[i] = kDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
  }
  out[digits] = '\0';
  return digits;
}

// At most one mincore(2) call (repeated while the kernel answers EAGAIN), none for a page
// inside the range already known to be mapped.
int zelt_is_valid_ptr(uint64_t address) {
  zelt::ValidPtrCache &cache = zelt::valid_ptr_cache;
  if (cache.page_size == 0) {
    const long size = sysconf(_SC_PAGESIZE);
    if (size <= 0) return 0;
    cache.page_size = static_cast<uint64_t>(size);
    cache.page_mask = ~(cache.page_size - 1);
  }
  const uint64_t page = address & cache.page_mask;
  if (page == 0) return 0;
  if (page >= cache.lowest_valid_page && page <= cache.highest_valid_page) return 1;
  unsigned char residency;
  int rc;
  do {
    rc = mincore(reinterpret_cast<void *>(page), cache.page_size, &residency);
  } while (rc != 0 && errno == EAGAIN);
  if (rc != 0) return 0;
  if (page < cache.lowest_valid_page) cache.lowest_valid_page = page;
  if (page > cache.highest_valid_page) cache.highest_valid_page = page;
  return 1;
}

}  // extern "C"
