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

#include "bench/bench_databases.h"
#include "database/legacy_refusal.h"
#include "rules/legacy_db_writer.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "zelt/storage.h"

namespace {

using zelt::rules::LegacyDatabase;

// The small database's records, with 1,200 rules.
LegacyDatabase LargeDatabase() {
  return zelt::bench::DescribeBenchDb({"walk-1200", 1200, 2000, 3000, 0});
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
    zelt::testing::WriteLegacyFiles(description, f->dir.path(), false);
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
