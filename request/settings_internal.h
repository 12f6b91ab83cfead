// Process-wide state of the script name and of the settings, read-only for the rest of the
// library.
//
// Two instances in static storage, each private to the file that writes it: the current script
// (script_name.cc) and the settings (settings.cc). They change only through the entry points of
// zelt/settings.h; every other module reads them through the two accessors below.
#ifndef ZELT_REQUEST_SETTINGS_INTERNAL_H
#define ZELT_REQUEST_SETTINGS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "util/opts_paths_internal.h"
#include "zelt/containers.h"

namespace zelt {

struct CurrentScriptState {
  // Corrected name of the current script, always NUL-terminated; cur_php_fname_len is its
  // length. cur_php_fname_src is the caller's pointer, not a copy (NULL when no script is set).
  char cur_php_fname[kPathBufferSize];
  size_t cur_php_fname_len;
  const char *cur_php_fname_src;
};

struct SettingsState {
  int exclude_list_opt;                     // non-zero: the exclusion check runs
  char exclude_list_base[kPathBufferSize];  // base recorded by zelt_load_exclude_list
  unsigned char *exclude_list_data;         // the whole exclusion-list file (heap), or NULL
  size_t exclude_list_size;                 // bytes of exclude_list_data; 0 when NULL
  bool exclude_list_fits;                   // exclude_list_data passed CompiledPatternFits
  int64_t exclude_list_mtime;               // ns; modification time of the file last loaded

  const char *malware_dir_path;  // as configured, not copied; NULL when not configured
  int malware_dir_fd;            // open directory, or -1

  int test_env_enabled;

  // key -> value text stored inline with its NUL (value width strlen + 1).
  typed_map internal_config;
};

const CurrentScriptState &CurrentScript();
const SettingsState &Settings();

// The name of the current script; "" when none is set.
inline const char *CurPhpFname() { return CurrentScript().cur_php_fname; }

// Each returns its state to that of a fresh process, releasing what it holds (the exclusion-list
// copy, the marks directory, the configuration map).
void ResetCurrentScriptState();
void ResetSettingsState();

}  // namespace zelt

#endif  // ZELT_REQUEST_SETTINGS_INTERNAL_H
