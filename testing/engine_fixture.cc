#include "testing/engine_fixture.h"

#include <pcre.h>

#include <stdexcept>

#include "testing/temp_dir.h"

#include "zelt/chain.h"
#include "zelt/database.h"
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
