// The rule matcher tried against 10,000 general rules whose flow patterns do not match the
// flow, against the bare pcre_exec calls on the same stored patterns and the same flow, side by
// side in one run. The figure of merit is the ratio matcher / pcre_exec (target: at most 1.15):
// what the matcher adds to the regular-expression work is the gate, the whitelist test and the
// reads of the packed rule record.
//
// The rules come from a database written by the test writer and restored from its dump file, so
// that patterns, study data and records sit in an arena as they do in production. No counters
// run. The side-by-side benchmark runs twice: without whitelist lists (/whitelist:0), and with a
// version 4 whitelist whose global list and current-script list hold identifiers of no rule
// here (/whitelist:1), so that every rule pays two binary searches.
//
// The patterns are anchored alternations of call codes that share the flow's first codes to
// varying depths and all need a code ('q') that the flow lacks, so that each pcre_exec does some
// matching before it fails.
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "database/database_internal.h"
#include "database/whitelist_internal.h"
#include "request/settings_internal.h"
#include "rules/legacy_db_writer.h"
#include "rules/whitelist_writer.h"
#include "testing/temp_dir.h"
#include "zelt/database.h"
#include "zelt/matcher.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/storage.h"
#include "zelt/whitelist.h"

namespace {

using zelt::rules::LegacyDatabase;
using zelt::rules::LegacyRule;

constexpr int kRules = 10000;
constexpr char kFlow[] = "e|k|f|g|h|a|b|c|";
constexpr char kFunction[] = "eval";
constexpr char kScript[] = "/var/www/site/index.php";
constexpr int kOvectorSize = 30;
constexpr int kFlowOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;

char Letter(int i) {
  static constexpr char kCodes[] = "abcdefghijklmnoprstuvwxyz";  // no 'q'
  return kCodes[i % (sizeof kCodes - 1)];
}

// Rule i's flow pattern. Every fourth one starts with the flow's first code, so that the
// interpreter gets past the first item for a share of the rules, as real rule sets do.
std::string FlowPattern(int i) {
  std::string p;
  if (i % 4 == 0) {
    p = "e\\|(?:[a-z]\\|){0,";
    p += std::to_string(i % 5);
    p += "}";
  } else {
    p += Letter(i);
    p += "\\|(?:";
    p += Letter(i / 25);
    p += "\\|)*";
  }
  p += "q\\|";
  p += Letter(i / 625);
  return p;
}

struct Fixture {
  zelt::testing::TempDir dir;
  std::string whitelist_path;
  void *arena = nullptr;
  db_root *root = nullptr;
  std::vector<chain_rule *> rules;
  std::vector<std::pair<const pcre *, const pcre_extra *>> patterns;
};

const Fixture &GetFixture() {
  static Fixture *fixture = [] {
    auto *f = new Fixture;
    LegacyDatabase db;
    for (int i = 0; i < kRules; ++i) {
      LegacyRule r;
      r.rule_id = 100000 + static_cast<uint64_t>(i);
      r.flow_pattern.regex = FlowPattern(i);
      r.flow_pattern.study = true;
      db.rules.push_back(r);
    }
    const std::string path = f->dir.File(".rules");
    zelt::rules::WriteRulesDump(db, path);
    f->arena = brp_restore_dump(path.c_str(), ZELT_DUMP_KEY);
    if (f->arena == nullptr) {
      std::fprintf(stderr, "the database does not restore\n");
      std::exit(1);
    }
    auto *root = static_cast<db_root *>(brp_get_pointer_with_number(f->arena, 0));
    f->root = root;
    zelt::InstallGlobalCopy(root);
    fp_table_view = &root->fp_table;
    target_set_view = &root->target_set;
    zelt_set_cur_php_fname(kScript, nullptr, 1);
    zelt_free_func_params_new();

    std::vector<uint32_t> global_ids, script_ids;
    for (uint32_t i = 0; i < 50; ++i) global_ids.push_back(500000 + 7 * i);
    for (uint32_t i = 0; i < 20; ++i) script_ids.push_back(600000 + 11 * i);
    f->whitelist_path = f->dir.File("rules_whitelist");
    zelt::rules::WriteWhitelistFile(
        f->whitelist_path,
        zelt::rules::WhitelistV4File({{"", global_ids}, {kScript, script_ids}}));
    for (chain_rule *r = root->rule_list; r != nullptr; r = r->next) {
      f->rules.push_back(r);
      const pattern_slot slot = r->flow_pattern;
      f->patterns.emplace_back(static_cast<const pcre *>(slot.code),
                               static_cast<const pcre_extra *>(slot.extra));
    }
    if (f->rules.size() != static_cast<size_t>(kRules)) {
      std::fprintf(stderr, "expected %d rules, found %zu\n", kRules, f->rules.size());
      std::exit(1);
    }
    return f;
  }();
  return *fixture;
}

// Loads the whitelist into the root and selects the script's list, or drops both lists.
void UseWhitelist(const Fixture &f, bool on) {
  zelt_free_rules_whitelist(&f.root->rules_whitelist);
  if (on) zelt_read_whitelist_from_file(&f.root->rules_whitelist, f.whitelist_path.c_str());
  zelt_set_cur_php_fname(kScript, nullptr, 1);
}

// One pass over every rule; returns the matches (0: no pattern matches the flow).
int MatcherPass(const Fixture &f, char *flow, uint64_t length) {
  int matches = 0;
  for (chain_rule *r : f.rules) {
    matches += zelt_default_recognizer_rule_match(r, flow, length, kFunction);
  }
  return matches;
}

int PcrePass(const Fixture &f, const char *flow, int length) {
  int matches = 0;
  int ovector[kOvectorSize];
  for (const auto &[code, extra] : f.patterns) {
    matches += pcre_exec(code, extra, flow, length, 0, kFlowOptions, ovector, kOvectorSize) > 0;
  }
  return matches;
}

void SetPerRule(benchmark::State &state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRules);
  // Seconds per rule tried, printed with an SI prefix (n for nanoseconds).
  state.counters["per_rule"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRules,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PcreExecBaseline(benchmark::State &state) {
  const Fixture &f = GetFixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(PcrePass(f, kFlow, static_cast<int>(sizeof kFlow - 1)));
  }
  SetPerRule(state);
}

void BM_Matcher(benchmark::State &state) {
  const Fixture &f = GetFixture();
  char flow[sizeof kFlow];
  std::memcpy(flow, kFlow, sizeof kFlow);
  for (auto _ : state) {
    const int matches = MatcherPass(f, flow, sizeof kFlow - 1);
    if (matches != 0) state.SkipWithError("a rule matched");
    benchmark::DoNotOptimize(matches);
  }
  SetPerRule(state);
}

// Both passes in every iteration, alternating which goes first; the ratio of the sums.
void BM_MatcherVsPcreExec(benchmark::State &state) {
  const Fixture &f = GetFixture();
  const bool whitelist = state.range(0) != 0;
  UseWhitelist(f, whitelist);
  if (whitelist && zelt::Whitelist().cur_script_whitelist == nullptr) {
    state.SkipWithError("the script's whitelist list is not selected");
  }
  char flow[sizeof kFlow];
  std::memcpy(flow, kFlow, sizeof kFlow);
  using Clock = std::chrono::steady_clock;
  double pcre_s = 0;
  double matcher_s = 0;
  bool matcher_first = false;
  for (auto _ : state) {
    auto timed = [](auto &&pass) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(pass());
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto pcre_pass = [&] { pcre_s += timed([&] { return PcrePass(f, flow, sizeof kFlow - 1); }); };
    auto matcher_pass = [&] {
      matcher_s += timed([&] { return MatcherPass(f, flow, sizeof kFlow - 1); });
    };
    if (matcher_first) {
      matcher_pass();
      pcre_pass();
    } else {
      pcre_pass();
      matcher_pass();
    }
    matcher_first = !matcher_first;
  }
  const double tried = static_cast<double>(state.iterations()) * kRules;
  state.counters["pcre_ns_per_rule"] = pcre_s / tried * 1e9;
  state.counters["matcher_ns_per_rule"] = matcher_s / tried * 1e9;
  state.counters["ratio"] = matcher_s / pcre_s;
  state.counters["product_ns"] = matcher_s / tried * 1e9;
  state.counters["floor_ns"] = pcre_s / tried * 1e9;
  state.counters["target"] = 1.15;
  state.SetLabel(whitelist ? "matcher per rule vs pcre_exec, whitelist selected"
                           : "matcher per rule vs pcre_exec");
  UseWhitelist(f, false);
}

BENCHMARK(BM_PcreExecBaseline)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Matcher)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_MatcherVsPcreExec)
    ->ArgName("whitelist")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
