#include "testing/engine_fixture.h"

#include <cstdlib>
#include <stdexcept>

#include "database/combined_format.h"
#include "database/database_internal.h"
#include "rules/compiled_pcre.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"

#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/database.h"
#include "zelt/loader.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/stats.h"
#include "zelt/storage.h"

namespace zelt::testing {

rules::LegacyRule PrefixRule(uint64_t id, const std::string &prefix) {
  rules::LegacyRule r;
  r.rule_id = id;
  // The text follows from the identifier: id 7 gives "rule 7", so a reported rule can be traced
  // back to its id.
  r.rule_info = "rule " + std::to_string(id);
  r.prefix = prefix;
  r.match_mode = MATCH_MODE_PREFIX;
  return r;
}

int InstallCombinedDatabase(const rules::CombinedImage &image, const std::string &base) {
  image.Write(base + "/" + rules::kCombinedSecondFile);
  zelt_set_opts_base_dir(base.c_str());
  return zelt_pd_database_init();
}

void *LoadLegacyDatabase(const rules::LegacyDescription &description, const std::string &base) {
  testing::WriteLegacyFiles(description, base, /*mapped=*/false);
  zelt_set_opts_base_dir(base.c_str());
  void *arena = brp_restore_dump((base + "/" + rules::kRulesFile).c_str(), ZELT_DUMP_KEY);
  if (arena == nullptr) throw std::runtime_error("rules dump does not restore: " + base);
  auto *root = static_cast<db_root *>(brp_get_pointer_with_number(arena, 0));
  if (root == nullptr) {
    std::free(arena);
    throw std::runtime_error("rules dump has no root: " + base);
  }
  InstallGlobalCopy(root);
  zelt_load_script_rules();
  return arena;
}

void InstallExclusionPattern(const std::string &dir, const char *regex) {
  // Compiling comes first, so a pattern that throws leaves the directory and the engine's settings
  // untouched.
  const std::vector<unsigned char> code = rules::CompilePcre(regex);
  // Building the string from the iterator range keeps zero bytes inside the compiled pattern.
  rules::WriteFile(dir + "/pd-combined-compiled", std::string(code.begin(), code.end()));
  zelt_set_opts_base_dir(dir.c_str());
  zelt_load_exclude_list(nullptr);
}

int InstallAndLoadLegacy(const rules::LegacyDescription &description, const std::string &dir) {
  testing::WriteLegacyFiles(description, dir, /*mapped=*/false);
  rules::WriteFile(dir + "/.zelt-lock", "");
  zelt_set_opts_base_dir(dir.c_str());
  return zelt_make_global_copy(nullptr);
}

std::vector<uint32_t> TimedIds() {
  std::vector<uint32_t> ids;
  int position = 0;
  // The cursor carries over between calls, and a null slot ends the walk. Identifiers are not
  // deduplicated here.
  while (const counter_slot *slot = zelt_counter_saver_iterate(&position)) {
    ids.push_back(slot->counter_id);
  }
  return ids;
}

}  // namespace zelt::testing
