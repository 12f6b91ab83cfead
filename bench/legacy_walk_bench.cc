// The load-time walk of a legacy database (CheckLegacyArena) against the restore of the same
// ".rules" file, side by side in one run. The ratio walk / restore is the figure of merit: the
// walk must stay a small part of a load.
//
// The database fills about 1 MiB: rules with their texts, a function filter, a parameter set
// and a false-positive table each, large root maps and a large target set. Rules match by
// prefix, so that few patterns are compiled; the walk's cost is in the records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/legacy_refusal.h"
#include "rules/legacy_db_writer.h"
#include "testing/temp_dir.h"
#include "zelt/storage.h"

namespace {

using zelt::rules::LegacyDatabase;
using zelt::rules::LegacyRule;

constexpr int kRules = 1200;
constexpr int kFunctions = 4000;
constexpr int kDomains = 2000;
constexpr int kTargets = 3000;

LegacyDatabase LargeDatabase() {
  LegacyDatabase db;
  db.db_sig = 1;
  for (int i = 0; i < kFunctions; ++i) {
    db.func_dict.push_back({"function_" + std::to_string(i), {'a', 0, 0}});
    if (i % 4 == 0) db.func_dict_extra.push_back("extra_function_" + std::to_string(i));
  }
  for (int i = 0; i < kDomains; ++i) db.domain_map.push_back("host" + std::to_string(i) + ".example");
  for (int i = 0; i < kTargets; ++i) db.target_set.push_back("/site/page" + std::to_string(i) + ".php");
  for (int c = 'a'; c <= 'z'; ++c) db.letter_map.push_back({std::string(1, static_cast<char>(c)), "fn"});
  for (int i = 0; i < kRules; ++i) {
    LegacyRule r;
    r.rule_id = static_cast<uint64_t>(1000 + i);
    r.rule_info = "rule number " + std::to_string(i);
    r.match_mode = MATCH_MODE_PREFIX;
    r.prefix = "e" + std::to_string(i) + "|";
    r.param_suffix = ".php";
    r.script_suffix = "/index.php";
    r.script_match_kind = 0;
    r.func_filter = std::vector<std::string>{"eval", "system", "exec", "f" + std::to_string(i)};
    r.param_set = {"/etc/passwd", "/tmp/x" + std::to_string(i), ".htaccess", "wp-config.php"};
    r.fp_table.keys = {{"/known" + std::to_string(i) + ".php", {}}};
    db.rules.push_back(r);
  }
  db.groups.push_back({1, "all", 1, {}});
  for (int i = 0; i < kRules; ++i) db.groups[0].members.push_back(static_cast<uint64_t>(1000 + i));
  return db;
}

struct WalkFixture {
  zelt::testing::TempDir dir;
  std::string path;
  uint64_t arena_size = 0;
};

const WalkFixture &Fixture() {
  static WalkFixture *fixture = [] {
    auto *f = new WalkFixture;
    zelt::rules::LegacyDescription description;
    description.database = LargeDatabase();
    zelt::rules::WriteLegacyFiles(description, f->dir.path(), false);
    f->path = f->dir.File(zelt::rules::kRulesFile);
    void *arena = brp_restore_dump(f->path.c_str(), ZELT_DUMP_KEY);
    db_root *root = nullptr;
    if (arena == nullptr || zelt::CheckLegacyArena(arena, &root) != zelt::LegacyRefusal::kNone) {
      std::fprintf(stderr, "the database does not load\n");
      std::exit(1);
    }
    f->arena_size = brp_get_region_size(arena);
    std::free(arena);
    return f;
  }();
  return *fixture;
}

void BM_RestoreDump(benchmark::State &state) {
  const WalkFixture &f = Fixture();
  for (auto _ : state) {
    void *arena = brp_restore_dump(f.path.c_str(), ZELT_DUMP_KEY);
    benchmark::DoNotOptimize(arena);
    std::free(arena);
  }
  state.counters["arena_bytes"] = static_cast<double>(f.arena_size);
}

void BM_LegacyWalk(benchmark::State &state) {
  const WalkFixture &f = Fixture();
  void *arena = brp_restore_dump(f.path.c_str(), ZELT_DUMP_KEY);
  for (auto _ : state) {
    db_root *root = nullptr;
    benchmark::DoNotOptimize(zelt::CheckLegacyArena(arena, &root));
  }
  std::free(arena);
  state.counters["arena_bytes"] = static_cast<double>(f.arena_size);
}

}  // namespace

BENCHMARK(BM_RestoreDump)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_LegacyWalk)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
