// One hooked call through zelt_check_call, per call, on three sets: a function without rules,
// one legacy flow rule that is tried and fails, one combined flow scanner that runs and finds
// nothing. Each is measured side by side, in one run and alternating which goes first, with its
// floor: for a rule the bare pcre_exec or hs_scan the check makes (the same stored pattern or
// scanner, the same flow, the database's scratch); for no rule the work every hooked call needs
// (its argument into the parameter store, its code into the flow buffer). The target is the
// floor plus 15 ns: what the call may add to the work it cannot avoid.
//
// The call is a cheap PHP function's: one 11-byte argument, the same script on every call, a
// flow buffer with a repeat gap of 1 (the repeated code is not added again). No set has
// per-script rules; no counters run.
#include <benchmark/benchmark.h>
#include <hs/hs_runtime.h>
#include <pcre.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "database/combined_format.h"
#include "rules/combined_db_writer.h"
#include "rules/file_bytes.h"
#include "rules/legacy_db_writer.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "zelt/buffers.h"
#include "zelt/call.h"
#include "zelt/database.h"
#include "zelt/loader.h"
#include "zelt/params.h"
#include "zelt/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallsPerBatch = 1000;
constexpr double kBudgetNs = 15.0;
constexpr char kScript[] = "/var/www/site/index.php";
constexpr char kArgument[] = "hello world";
constexpr call_settings kSettings = {0, 0, 0, 1};
constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;

enum class SetKind { kNoRule, kLegacyRule, kCombinedScanner };

zelt::rules::LegacyDescription LegacySet(bool with_rule) {
  zelt::rules::LegacyDescription d;
  d.database.func_dict.push_back({"strrev", {'r', ' ', 0}});
  if (with_rule) {
    zelt::rules::LegacyRule rule;
    rule.rule_id = 1001;
    rule.rule_info = "strrev after a fetch";
    rule.flow_pattern.regex = "r\\|f\\|";
    d.database.rules.push_back(rule);
    d.database.groups.push_back({0, "general", 1, {1001}});
  }
  return d;
}

zelt::rules::CombinedDatabase CombinedSet() {
  zelt::rules::CombinedDatabase db;
  db.initial_state = zelt::rules::CombinedWords{0x2};
  db.scanners = {{"flow", {{"r\\|f\\|", 20, 0}}}};
  zelt::rules::CombinedFunctionRule strrev =
      zelt::rules::MakeFunctionRule("strrev", 'r', zelt::kPdFlagScanFlow);
  strrev.flow_scanner = "flow";
  zelt::rules::CombinedChain chain;
  chain.chain_id = 10001;
  chain.group = zelt::rules::CombinedGroup{0, 1};
  chain.mask = zelt::rules::CombinedBits({20});
  strrev.chains.push_back(chain);
  db.function_rules.push_back(strrev);
  return db;
}

struct LoadedSet {
  zelt::testing::TempDir dir;
  const call_handle *handle = nullptr;
  const void *pattern = nullptr;  // legacy: the rule's compiled flow pattern
  const void *extra = nullptr;
  const hs_database_t *scanner = nullptr;  // combined: the flow scanner
  zelt::rules::CombinedImage image;
};

// Loads the set (releasing any loaded before) and starts a request on it.
void Load(SetKind kind, LoadedSet *set) {
  const std::string &base = set->dir.path();
  zelt::rules::WriteFile(base + "/.zelt-lock", "");
  if (kind == SetKind::kCombinedScanner) {
    set->image = zelt::rules::BuildCombinedImage(CombinedSet());
    set->image.Write(base + "/" + zelt::rules::kCombinedSecondFile);
  } else {
    zelt::testing::WriteLegacyFiles(LegacySet(kind == SetKind::kLegacyRule), base, false);
  }
  zelt_set_opts_base_dir(base.c_str());
  if (zelt_make_global_copy(nullptr) != ZELT_COPY_LOADED) return;
  set->handle = zelt_call_handle("strrev");
  if (kind == SetKind::kLegacyRule) {
    const chain_rule *rule = global_copy_root->rule_list;
    set->pattern = rule->flow_pattern.code;
    set->extra = rule->flow_pattern.extra;
  }
  if (kind == SetKind::kCombinedScanner) {
    set->scanner =
        reinterpret_cast<const hs_database_t *>(zelt::PdAt(set->image.scanners.at("flow")));
  }
  zelt_queue_buffer_init(1);
  zelt_clear_prepared_buffer();
  zelt_set_cur_php_fname(kScript, nullptr, 0);
}

int NoMatch(unsigned, unsigned long long, unsigned long long, unsigned, void *) { return 0; }

template <typename Work>
double TimeBatch(Work work) {
  const auto start = Clock::now();
  for (int i = 0; i < kCallsPerBatch; ++i) work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t sink = 0;

void Call(const LoadedSet &set) {
  static const char *const args[] = {kArgument};
  static const uint64_t lengths[] = {sizeof kArgument - 1};
  call_verdict v;
  sink += zelt_check_call(set.handle, args, lengths, 1, kScript, &kSettings, &v);
}

void Floor(SetKind kind, const LoadedSet &set) {
  char *flow = zelt_queue_buffer_string();
  const int length = static_cast<int>(zelt_queue_buffer_string_len());
  switch (kind) {
    case SetKind::kNoRule:
      zelt_free_func_params_new();
      sink += zelt_add_func_param_new(kArgument, sizeof kArgument - 1);
      zelt_queue_buffer_add('r');
      break;
    case SetKind::kLegacyRule: {
      int ovector[30];
      sink += pcre_exec(static_cast<const pcre *>(set.pattern),
                        static_cast<const pcre_extra *>(set.extra), flow, length, 0, kAnchored,
                        ovector, 30);
      break;
    }
    case SetKind::kCombinedScanner:
      sink += hs_scan(set.scanner, flow, static_cast<unsigned>(length), 0,
                      zelt::CombinedDb().pd_scratch, NoMatch, nullptr);
      break;
  }
  benchmark::DoNotOptimize(flow);
}

const char *Name(SetKind kind) {
  switch (kind) {
    case SetKind::kNoRule:
      return "no rule, floor: argument stored and code added";
    case SetKind::kLegacyRule:
      return "one legacy flow rule, floor: its bare pcre_exec";
    case SetKind::kCombinedScanner:
      return "one combined flow scanner, floor: its bare hs_scan";
  }
  return "";
}

void BM_CheckCallVsFloor(benchmark::State &state) {
  const auto kind = static_cast<SetKind>(state.range(0));
  LoadedSet set;
  Load(kind, &set);
  if (set.handle == nullptr) {
    state.SkipWithError("the set does not load");
    return;
  }
  double call_s = 0;
  double floor_s = 0;
  bool call_first = false;
  for (auto _ : state) {
    double iteration_s = 0;
    const auto call = [&] {
      const double s = TimeBatch([&] { Call(set); });
      call_s += s;
      iteration_s += s;
    };
    const auto floor = [&] {
      const double s = TimeBatch([&] { Floor(kind, set); });
      floor_s += s;
      iteration_s += s;
    };
    if (call_first) {
      call();
      floor();
    } else {
      floor();
      call();
    }
    call_first = !call_first;
    state.SetIterationTime(iteration_s);
  }
  const double calls = static_cast<double>(state.iterations()) * kCallsPerBatch;
  const double call_ns = call_s / calls * 1e9;
  const double floor_ns = floor_s / calls * 1e9;
  state.counters["product_ns"] = call_ns;
  state.counters["floor_ns"] = floor_ns;
  state.counters["added_ns"] = call_ns - floor_ns;
  state.counters["ratio"] = call_ns / floor_ns;
  state.counters["target"] = (floor_ns + kBudgetNs) / floor_ns;
  state.SetLabel(std::string("zelt_check_call per call, ") + Name(kind));
  zelt_free_global_copy();
  zelt_set_opts_base_dir(nullptr);
}

BENCHMARK(BM_CheckCallVsFloor)
    ->ArgName("set")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
