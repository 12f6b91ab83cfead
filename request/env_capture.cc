// Capture of request variables into the global server list, the name filter over the captured
// names, and the CRC-8 of a text.
//
// The list's nodes are made by the parameter-list append (zelt/params.h), which caps the copy
// at 1024 characters and sets the list's failed flag when memory runs out.
//
// Work: the name test is a comparison with the few names of the same length; capturing costs
// one test per environment entry and one append per captured one. Only a process without an
// environment array allocates beyond the appends: a buffer for "/proc/self/environ", doubled
// from 4096 bytes until the file fits, freed before returning.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "request/env_capture_internal.h"
#include "util/raii.h"
#include "zelt/env.h"
#include "zelt/params.h"

namespace zelt {
namespace {

// ---- private state and helpers --------------------------------------------------------------

param_list global_server = {};

// The captured request variable names; the table's texts are what zelt_env_filter_check
// hands out.
constexpr std::array<std::string_view, 21> kCapturedNames = {
    "HTTP_HOST",          "SCRIPT_URI",          "SERVER_NAME",         "SERVER_PORT",
    "REMOTE_ADDR",        "SCRIPT_NAME",         "REQUEST_URI",         "QUERY_STRING",
    "DOCUMENT_ROOT",      "REQUEST_SCHEME",      "REQUEST_METHOD",      "PHPE_SCRIPT_URI",
    "HTTP_TEST_SUITE",    "SCRIPT_FILENAME",     "PHPE_REQUEST_URI",    "PHPE_SERVER_NAME",
    "HTTP_JENKINS_JOB",   "PHPE_DOCUMENT_ROOT",  "HTTP_REPEATER_HASH",  "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_SCHEME",
};

constexpr size_t kShortestName = 9;
constexpr size_t kLongestName = 20;

constexpr bool NamesFitTheirBounds() {
  for (std::string_view name : kCapturedNames) {
    if (name.size() < kShortestName || name.size() > kLongestName) return false;
  }
  return true;
}
static_assert(NamesFitTheirBounds());

constexpr size_t kFirstEnvironBufferSize = 4096;
constexpr char kProcEnviron[] = "/proc/self/environ";

// The table's text equal to the length bytes at name, or NULL.
const char *CapturedName(const char *name, size_t length) {
  if (name == nullptr || length < kShortestName || length > kLongestName) return nullptr;
  for (std::string_view candidate : kCapturedNames) {
    if (candidate.size() == length && std::memcmp(candidate.data(), name, length) == 0) {
      return candidate.data();
    }
  }
  return nullptr;
}

// Length of the name of an entry: up to its first '=', its NUL, or limit characters.
size_t NameLength(const char *entry, size_t limit) {
  size_t n = 0;
  while (n < limit && entry[n] != '\0' && entry[n] != '=') ++n;
  return n;
}

// Appends entry (length bytes, NUL-terminated) when its name is captured.
void CaptureEntry(const char *entry, size_t length) {
  if (CapturedName(entry, NameLength(entry, length)) == nullptr) return;
  const int limit = length < ZELT_PARAM_MAX_VALUE ? static_cast<int>(length) : ZELT_PARAM_MAX_VALUE;
  zelt_add_func_param(&global_server, entry, limit);
}

void CaptureEnvironArray(char **entries) {
  for (char **entry = entries; *entry != nullptr; ++entry) {
    CaptureEntry(*entry, std::strlen(*entry));
  }
}

// The whole of "/proc/self/environ" in a heap buffer with a NUL after the size bytes read, or
// NULL when it cannot be opened or memory runs out. The caller frees it.
char *ReadProcEnviron(size_t *size) {
  UniqueFile file(std::fopen(kProcEnviron, "rb"));
  if (file == nullptr) return nullptr;
  size_t capacity = kFirstEnvironBufferSize;
  char *buffer = static_cast<char *>(std::malloc(capacity + 1));
  size_t used = 0;
  while (buffer != nullptr) {
    used += std::fread(buffer + used, 1, capacity - used, file.get());
    if (used < capacity) {
      buffer[used] = '\0';
      *size = used;
      return buffer;
    }
    capacity *= 2;
    char *grown = static_cast<char *>(std::realloc(buffer, capacity + 1));
    if (grown == nullptr) std::free(buffer);
    buffer = grown;
  }
  return nullptr;
}

// The entries of "/proc/self/environ": NUL-separated texts up to the end of the data.
void CaptureProcEnviron() {
  size_t size = 0;
  char *data = ReadProcEnviron(&size);
  if (data == nullptr) return;
  for (size_t start = 0; start < size;) {
    const size_t length = std::strlen(data + start);
    CaptureEntry(data + start, length);
    start += length + 1;
  }
  std::free(data);
}

}  // namespace

void ResetEnvCaptureState() {
  zelt_free_func_params(&global_server);
  global_server = {};
}

}  // namespace zelt

// ---- API ------------------------------------------------------------------------------------

extern "C" {

void zelt_clean_global_server(void) { zelt_free_func_params(&zelt::global_server); }

void zelt_init_global_server_no_env(void) { zelt_clean_global_server(); }

void zelt_init_global_server(void) {
  zelt_clean_global_server();
  if (environ != nullptr) {
    zelt::CaptureEnvironArray(environ);
  } else {
    zelt::CaptureProcEnviron();
  }
}

void zelt_add_value_to_global_server(const char *text, int limit) {
  zelt_add_func_param(&zelt::global_server, text, limit);
}

param_list *zelt_get_global_server(void) { return &zelt::global_server; }

const char *zelt_env_filter_check(const char *name, unsigned length) {
  return zelt::CapturedName(name, length);
}

int zelt_need_save_env_variable(const char *entry, int length) {
  if (entry == nullptr || length <= 0) return 0;
  const size_t name_length = zelt::NameLength(entry, static_cast<size_t>(length));
  return zelt::CapturedName(entry, name_length) != nullptr ? 1 : 0;
}

unsigned int zelt_env_gencrc(const char *text) {
  unsigned int crc = 0xFF;
  if (text == nullptr) return crc;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
    crc ^= *p;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) != 0 ? ((crc << 1) ^ 0x31) & 0xFF : (crc << 1) & 0xFF;
    }
  }
  return crc;
}

}  // extern "C"
