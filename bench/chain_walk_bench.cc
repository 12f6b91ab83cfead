// The chain check walking 10,000 rules of one group, none of which matches, on two mapped
// databases of the same rules: packed (kPackedRules of bench_databases.h, about 8 MiB: the rules
// and their small records follow each other) and spread (kFalsePositives, about 69 MiB: each
// rule's ten false-positive entries and their patterns sit between it and the next rule). The
// figure is the time per rule on the spread database against the packed one (target at most
// 1.5): what the placement of the records costs the walk in cache and TLB misses.
//
// Each iteration loads the packed database, times kChecksPerLoad checks, then does the same with
// the spread one (alternating which goes first); loading is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench/bench_databases.h"
#include "zelt/chain.h"
#include "zelt/loader.h"
#include "zelt/settings.h"

namespace {

using zelt::bench::BenchDb;

constexpr int kRules = 10000;
constexpr int kChecksPerLoad = 20;

// Seconds of kChecksPerLoad checks of a flow no rule's prefix matches, on the database of dir.
double TimeChecks(benchmark::State &state, const std::string &dir) {
  zelt_set_opts_base_dir(dir.c_str());
  if (zelt_make_global_copy(nullptr) != 0) {
    state.SkipWithError("the database does not load");
    return 0;
  }
  double s = 0;
  for (int i = 0; i < kChecksPerLoad; ++i) {
    char flow[] = "k|f|e|";
    chain_result result;
    const auto start = std::chrono::steady_clock::now();
    zelt_check_chain(nullptr, &result, 0, "eval", flow, std::strlen(flow), 0, 0);
    s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.result != 0) state.SkipWithError("a rule matched");
  }
  zelt_free_global_copy();
  return s;
}

void BM_ChainWalkSpreadVsPacked(benchmark::State &state) {
  const std::string packed = zelt::bench::InstalledBenchDb(BenchDb::kPackedRules);
  const std::string spread = zelt::bench::InstalledBenchDb(BenchDb::kFalsePositives);
  double packed_s = 0, spread_s = 0;
  bool spread_first = false;
  for (auto _ : state) {
    double p = 0, s = 0;
    if (spread_first) {
      s = TimeChecks(state, spread);
      p = TimeChecks(state, packed);
    } else {
      p = TimeChecks(state, packed);
      s = TimeChecks(state, spread);
    }
    spread_first = !spread_first;
    packed_s += p;
    spread_s += s;
    state.SetIterationTime(p + s);
  }
  const double rules = static_cast<double>(state.iterations()) * kChecksPerLoad * kRules;
  state.counters["product_ns"] = spread_s / rules * 1e9;
  state.counters["floor_ns"] = packed_s / rules * 1e9;
  state.counters["ratio"] = spread_s / packed_s;
  state.counters["target"] = 1.5;
  state.SetLabel("chain walk per rule, 10k rules spread over 69 MiB vs packed");
}

BENCHMARK(BM_ChainWalkSpreadVsPacked)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
