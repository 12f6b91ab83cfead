#include "testing/engine_fixture.h"

#include <pcre.h>

#include <cstdlib>
#include <stdexcept>

#include "testing/temp_dir.h"

#include "database/combined_format.h"
#include "database/whitelist_internal.h"
#include "request/request_buffers_internal.h"
#include "request/settings_internal.h"
#include "stats/counters_internal.h"
#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/database.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/stats.h"
#include "zelt/storage.h"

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
  ResetCombinedDbState();
  ResetSettingsState();
  ResetWhitelistState();
  ResetCounterState();
  zelt_free_func_params_new();
  zelt_reset_logger_rce();
  ResetRequestBuffersState();
  zelt_set_opts_base_dir(nullptr);
}

int InstallCombinedDatabase(const CombinedImage &image, const std::string &base) {
  image.Write(base + "/" + kCombinedSecondFile);
  zelt_set_opts_base_dir(base.c_str());
  return zelt_pd_database_init();
}

void *LoadLegacyDatabase(const LegacyDescription &description, const std::string &base) {
  WriteLegacyFiles(description, base, /*mapped=*/false);
  zelt_set_opts_base_dir(base.c_str());
  void *arena = brp_restore_dump((base + "/" + kRulesFile).c_str(), ZELT_DUMP_KEY);
  if (arena == nullptr) throw std::runtime_error("rules dump does not restore: " + base);
  auto *root = static_cast<db_root *>(brp_get_pointer_with_number(arena, 0));
  if (root == nullptr) {
    std::free(arena);
    throw std::runtime_error("rules dump has no root: " + base);
  }
  global_copy_root = root;
  func_dict_view = &root->func_dict;
  domain_map_view = &root->domain_map;
  func_dict_extra_view = &root->func_dict_extra;
  fp_table_view = &root->fp_table;
  target_set_view = &root->target_set;
  zelt_load_script_rules();
  return arena;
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

std::vector<uint32_t> TimedIds() {
  std::vector<uint32_t> ids;
  int position = 0;
  while (const counter_slot *slot = zelt_counter_saver_iterate(&position)) {
    ids.push_back(slot->counter_id);
  }
  return ids;
}

}  // namespace zelt::testing
