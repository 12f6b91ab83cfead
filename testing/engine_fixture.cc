#include "testing/engine_fixture.h"

#include "testing/pcre_fixture.h"
#include "testing/temp_dir.h"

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

void InstallExclusionPattern(const std::string &dir, const char *regex) {
  const std::vector<unsigned char> code = CompilePcre(regex);
  WriteFile(dir + "/pd-combined-compiled", std::string(code.begin(), code.end()));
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
