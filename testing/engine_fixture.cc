#include "testing/engine_fixture.h"

#include <pcre.h>

#include <stdexcept>

#include "testing/temp_dir.h"

#include "database/whitelist_internal.h"
#include "request/env_capture_internal.h"
#include "request/settings_internal.h"
#include "stats/counters_internal.h"
#include "zelt/chain.h"
#include "zelt/database.h"
#include "zelt/loader.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/stats.h"

namespace zelt::testing {

LegacyRule PrefixRule(uint64_t id, const std::string &prefix) {
  LegacyRule r;
  r.rule_id = id;
  r.rule_info = "rule " + std::to_string(id);
  r.prefix = prefix;
  r.match_mode = MATCH_MODE_PREFIX;
  return r;
}

void ClearGlobalCopy() {
  global_copy_root = nullptr;
  func_dict_view = nullptr;
  domain_map_view = nullptr;
  func_dict_extra_view = nullptr;
  fp_table_view = nullptr;
  target_set_view = nullptr;
}

void ResetEngineState() {
  zelt_reset_script_rules();
  zelt_free_script_index();
  ClearGlobalCopy();
  ResetSettingsState();
  ResetWhitelistState();
  ResetCounterState();
  zelt_free_func_params_new();
  zelt_reset_logger_rce();
  ResetEnvCaptureState();
  zelt_set_opts_base_dir(nullptr);
}

void InstallExclusionPattern(const std::string &dir, const char *regex) {
  const char *error = nullptr;
  int offset = 0;
  pcre *code = pcre_compile(regex, 0, &error, &offset, nullptr);
  if (code == nullptr) throw std::runtime_error(std::string("pattern does not compile: ") + regex);
  size_t size = 0;
  pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size);
  WriteFile(dir + "/pd-combined-compiled", std::string(reinterpret_cast<const char *>(code), size));
  pcre_free(code);
  zelt_set_opts_base_dir(dir.c_str());
  zelt_load_exclude_list(nullptr);
}

int InstallAndLoadLegacy(const LegacyDescription &description, const std::string &dir) {
  WriteLegacyFiles(description, dir, /*mapped=*/false);
  WriteFile(dir + "/.zelt-lock", "");
  zelt_set_opts_base_dir(dir.c_str());
  return zelt_make_global_copy(nullptr);
}

std::vector<uint32_t> TimedIds() {
  std::vector<uint32_t> ids;
  int position = 0;
  while (const counter_slot *slot = zelt_counter_saver_iterate(&position)) {
    ids.push_back(slot->counter_id);
  }
  return ids;
}

}  // namespace zelt::testing
