// Per-process settings: the exclusion list, the marks directory, the internal configuration,
// the environment reader and the test flag, all in the one `settings` instance private to this
// file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "request/settings_internal.h"
#include "util/compiled_pattern.h"
#include "util/opts_paths_internal.h"
#include "util/raii.h"
#include "zelt/containers.h"
#include "zelt/settings.h"
#include "zelt/util.h"

namespace zelt {
namespace {

constinit SettingsState settings = [] {
  SettingsState s{};
  s.exclude_list_opt = 1;
  s.malware_dir_fd = -1;
  return s;
}();

// ---- private helpers ------------------------------------------------------------------------

// Lines of the internal configuration are read in pieces of at most this many bytes.
constexpr size_t kConfigLineSize = 30000;

// Copies text into a kPathBufferSize buffer, cut to fit with its NUL.
void CopyCut(char (&out)[kPathBufferSize], const char *text) {
  const size_t length = strnlen(text, kPathBufferSize - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

bool IsAllZero(const void *p, size_t n) {
  const auto *bytes = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Letters and digits as the C library classifies them, '-' and '_'.
bool IsPlainValue(const char *value) {
  for (const char *p = value; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) == 0 && c != '-' && c != '_') return false;
  }
  return true;
}

char *HeapCopy(const char *text) {
  const size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// One line (or piece of a line) of the internal configuration: key = value, both trimmed. A
// later line for a key replaces the earlier one; the key is removed first because the new
// value may have another width.
void ConfigLine(char *line) {
  if (line[0] == '\0' || line[0] == '\n') return;
  const size_t end = std::strcspn(line, "\n");
  line[end] = '\0';
  char *equals = std::strchr(line, '=');
  if (equals == nullptr) return;
  *equals = '\0';
  char *key = zelt_my_strtrim(line);
  char *value = zelt_my_strtrim(equals + 1);
  if (key != nullptr && value != nullptr) {
    map_head *head = &settings.internal_config.head;
    if (map_get_(head, key) != nullptr) map_remove_(head, key);
    map_set_(head, key, value, static_cast<int>(std::strlen(value) + 1));  // -1: line skipped
  }
  std::free(key);
  std::free(value);
}

int64_t ModificationTimeNs(const struct stat &st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

const SettingsState &Settings() { return settings; }

void ResetSettingsState() {
  zelt_free_exclude_list();
  zelt_set_malware_directory_config(nullptr);
  zelt_free_internal_config();
  settings.exclude_list_opt = 1;
  settings.exclude_list_base[0] = '\0';
  settings.exclude_list_mtime = 0;
  settings.test_env_enabled = 0;
}

}  // namespace zelt

using zelt::settings;

// ---- exclusion list -------------------------------------------------------------------------

extern "C" void zelt_set_exclude_list_opt(int enabled) { settings.exclude_list_opt = enabled; }

// Work: one stat; when the file changed, one allocation of its size, one read and one check of
// the compiled pattern (linear in its size), so that the checks need not repeat it.
extern "C" void zelt_load_exclude_list(const char *base) {
  zelt::CopyCut(settings.exclude_list_base, base != nullptr ? base : "/");
  char path[zelt::kPathBufferSize];
  if (!zelt::OptsPath(zelt::kExcludeListFile, path)) return;
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size <= 0) return;
  const int64_t mtime = zelt::ModificationTimeNs(st);
  if (mtime <= settings.exclude_list_mtime) return;  // the loaded copy is current

  // The time is taken before reading: a failed read is retried only once the file changes.
  settings.exclude_list_mtime = mtime;
  std::free(settings.exclude_list_data);
  const auto size = static_cast<size_t>(st.st_size);
  settings.exclude_list_size = 0;
  settings.exclude_list_fits = false;
  settings.exclude_list_data = static_cast<unsigned char *>(std::calloc(size, 1));
  if (settings.exclude_list_data == nullptr) return;
  zelt::UniqueFile file(std::fopen(path, "rb"));
  if (file.get() == nullptr || std::fread(settings.exclude_list_data, 1, size, file.get()) != size) {
    std::free(settings.exclude_list_data);
    settings.exclude_list_data = nullptr;
    return;
  }
  settings.exclude_list_size = size;
  settings.exclude_list_fits = zelt::CompiledPatternFits(settings.exclude_list_data, size);
}

extern "C" void zelt_free_exclude_list(void) {
  std::free(settings.exclude_list_data);
  settings.exclude_list_data = nullptr;
  settings.exclude_list_size = 0;
  settings.exclude_list_fits = false;
}

// ---- marks directory ------------------------------------------------------------------------

extern "C" void zelt_set_malware_directory_config(const char *path) {
  settings.malware_dir_path = path;
  if (settings.malware_dir_fd >= 0) close(settings.malware_dir_fd);
  settings.malware_dir_fd = -1;
  if (path == nullptr || path[0] == '\0') return;
  settings.malware_dir_fd = open(path, O_RDONLY | O_DIRECTORY);
}

// ---- test flag ------------------------------------------------------------------------------

extern "C" void zelt_check_test_enabled(void) { settings.test_env_enabled = 0; }

extern "C" int zelt_is_test_env_enabled(void) { return settings.test_env_enabled; }


// ---- internal configuration -----------------------------------------------------------------

// The map of an earlier read is released first, so reading again never leaks it.
extern "C" void zelt_read_internal_config(const char *path) {
  zelt_free_internal_config();
  std::memset(&settings.internal_config, 0, sizeof settings.internal_config);
  if (path == nullptr) return;
  zelt::UniqueFile file(std::fopen(path, "r"));
  if (file.get() == nullptr) return;
  char *line = static_cast<char *>(std::calloc(zelt::kConfigLineSize, 1));
  if (line == nullptr) return;
  while (std::fgets(line, static_cast<int>(zelt::kConfigLineSize), file.get()) != nullptr) {
    zelt::ConfigLine(line);
  }
  std::free(line);
}

extern "C" const char *zelt_get_config_key(const char *key) {
  if (key == nullptr) return nullptr;
  return static_cast<const char *>(typed_map_get(&settings.internal_config, key));
}

extern "C" void zelt_free_internal_config(void) {
  if (zelt::IsAllZero(&settings.internal_config, sizeof settings.internal_config)) return;
  map_deinit_(&settings.internal_config.head);
  std::memset(&settings.internal_config, 0, sizeof settings.internal_config);
}

// ---- environment ----------------------------------------------------------------------------

extern "C" char *zelt_getenv(const char *name, const char *default_value) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const char *value = std::getenv(name);
  if (value != nullptr && value[0] != '\0' && zelt::IsPlainValue(value)) {
    return zelt::HeapCopy(value);
  }
  if (default_value != nullptr && default_value[0] != '\0') return zelt::HeapCopy(default_value);
  return nullptr;
}
