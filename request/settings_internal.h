// Process-wide state of the script name and settings, for the checks and loaders that read it.
//
// One instance, `settings`, in static storage. The checks only read it; the loaders write
// current_db_path through SetCurrentDbPath. Everything else changes only through the entry
// points of zelt/settings.h.
#ifndef ZELT_REQUEST_SETTINGS_INTERNAL_H
#define ZELT_REQUEST_SETTINGS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "request/opts_paths_internal.h"
#include "zelt/containers.h"

namespace zelt {

struct SettingsState {
  // Corrected name of the current script, always NUL-terminated; cur_php_fname_len is its
  // length. cur_php_fname_src is the caller's pointer, not a copy (NULL when no script is set).
  char cur_php_fname[kPathBufferSize];
  size_t cur_php_fname_len;
  const char *cur_php_fname_src;
  // The current script's rules-whitelist list (see database/whitelist_internal.h), or NULL.
  const unsigned char *cur_script_whitelist;

  int exclude_list_opt;                     // non-zero: the exclusion check runs
  char exclude_list_base[kPathBufferSize];  // base recorded by zelt_load_exclude_list
  unsigned char *exclude_list_data;         // the whole exclusion-list file (heap), or NULL
  size_t exclude_list_size;                 // bytes of exclude_list_data; 0 when NULL
  int64_t exclude_list_mtime;               // ns; modification time of the file last loaded

  const char *malware_dir_path;  // as configured, not copied; NULL when not configured
  int malware_dir_fd;            // open directory, or -1

  int test_env_enabled;

  // key -> value text stored inline with its NUL (value width strlen + 1).
  typed_map internal_config;

  // The database file chosen by the last load, always NUL-terminated.
  char current_db_path[kPathBufferSize];
};

extern SettingsState settings;

// The marks directory as configured (NULL when not configured) and its open descriptor (-1).
const char *MalwareDirPath();
int MalwareDirFd();

// Copies path into current_db_path, cut to kPathBufferSize - 1 characters; NULL empties it.
void SetCurrentDbPath(const char *path);

// Returns the settings to their state at process start, releasing what they hold (the
// exclusion-list copy, the marks directory, the configuration map). For tests.
void ResetSettingsState();

}  // namespace zelt

#endif  // ZELT_REQUEST_SETTINGS_INTERNAL_H
