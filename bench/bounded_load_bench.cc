// Load time against file size for the files whose naive checks cost the square of their size,
// and for a valid file. Each figure loads the same shape at a base size and at four times it:
// product = milliseconds per MiB of the larger file, floor = milliseconds per MiB of the base
// file, both measured in the same run. Work proportional to the file gives a ratio near 1; the
// target (2) leaves room for cache effects and would be missed by far by quadratic work (a
// ratio near 4).
//  - valid combined: distinct function rules, each with its scanners and a filter;
//  - rules listed many times: one function rule named by every entry of function_rules, whose
//    two scanners sit at the end of a scanner list of 120k entries per 4 MiB;
//  - shared list tails: function rules 8 bytes apart whose filters lists are tails of one
//    another (refused once the walk's allowance is spent);
//  - shared member lists: legacy groups that all share one member list (a mapped form).
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "database/combined_format.h"
#include "database/combined_refusal.h"
#include "database/legacy_refusal.h"
#include "rules/combined_db_writer.h"
#include "rules/legacy_db_writer.h"
#include "testing/engine_fixture.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "zelt/combined.h"
#include "zelt/database.h"
#include "zelt/storage.h"

namespace {

using zelt::rules::CombinedBits;
using zelt::rules::CombinedDatabase;
using zelt::rules::CombinedFilter;
using zelt::rules::CombinedFunctionRule;
using zelt::rules::CombinedImage;
using zelt::rules::MakeFunctionRule;

zelt::testing::TempDir &Dir() {
  static auto *dir = new zelt::testing::TempDir();
  return *dir;
}

CombinedDatabase WithScanners() {
  CombinedDatabase db;
  db.state_words = 1;
  db.scanners = {{"flow", {{"ev(al)?", 3, 0}}}, {"param", {{"passwd", 5, 0}}},
                 {"other", {{"x+y", 9, 0}}}};
  return db;
}

// n distinct function rules with two scanners and a filter each.
CombinedImage ValidCombined(uint64_t n) {
  CombinedDatabase db = WithScanners();
  for (uint64_t i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    CombinedFunctionRule rule = MakeFunctionRule(name.c_str(), 'e', 0x0C);
    rule.flow_scanner = "flow";
    rule.param_scanner = "param";
    rule.filters.push_back(CombinedFilter{0, CombinedBits({0})});
    db.function_rules.push_back(rule);
  }
  return BuildCombinedImage(db);
}

// n function rules, every entry naming the first, and a scanner list of 4n entries ending in
// the rules' scanners.
CombinedImage ListedManyTimes(uint64_t n) {
  CombinedDatabase db = WithScanners();
  for (uint64_t i = 0; i < n; ++i) {
    const std::string name = "f" + std::to_string(i);
    CombinedFunctionRule rule = MakeFunctionRule(name.c_str(), 'e', 0x0C);
    rule.flow_scanner = "flow";
    rule.param_scanner = "param";
    db.function_rules.push_back(rule);
  }
  std::vector<std::string> list(4 * n, "other");
  list.insert(list.end(), {"flow", "param"});
  db.scanner_list = list;
  CombinedImage image = BuildCombinedImage(db);
  for (size_t i = 1; i < image.function_rules.size(); ++i) {
    image.Put64(zelt::kPdFunctionRulesOffset + 8 * i, image.function_rules[0]);
  }
  return image;
}

// n header entries naming overlapping rules whose filters lists share their tails.
CombinedImage SharedTails(uint64_t n) {
  CombinedDatabase db;
  db.scanner_list_none = true;
  db.state_words = 1;
  CombinedFunctionRule rule = MakeFunctionRule("f", 'e', 0);
  rule.filters.push_back(CombinedFilter{0, CombinedBits({0})});
  for (uint64_t i = 0; i < n; ++i) db.function_rules.push_back(rule);
  CombinedImage image = BuildCombinedImage(db);
  uint64_t filter = 0;
  std::memcpy(&filter, image.bytes.data() + image.function_rules[0] + zelt::kPdFiltersOffset, 8);
  const uint64_t record = image.bytes.size();
  image.bytes.append(sizeof(zelt::pd_function_rule) + 8 * (n + 2), '\0');
  for (uint64_t k = 0; k < n; ++k) image.Put64(record + zelt::kPdFiltersOffset + 8 * k, filter);
  for (uint64_t i = 0; i < n; ++i) {
    image.Put64(zelt::kPdFunctionRulesOffset + 8 * i, record + 8 * (i % (n / 2)));
  }
  return image;
}

// Milliseconds per MiB of loading the combined file `image`, written once.
double CombinedMsPerMiB(const CombinedImage &image, const std::string &name) {
  const std::string path = Dir().File(name);
  image.Write(path);
  zelt::CombinedRefusal reason;
  int rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    zelt::LoadCombinedWithReason(path.c_str(), &reason);
    ++rounds;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 0.5);
  zelt_pd_database_deinit();
  return seconds / rounds * 1e3 / (static_cast<double>(image.bytes.size()) / (1 << 20));
}

// The mapped form of a legacy database whose groups all share one member list of `members`
// members, and its CheckLegacyArena time in milliseconds per MiB.
double SharedMembersMsPerMiB(uint32_t groups, size_t members, const std::string &name) {
  zelt::rules::LegacyDatabase db;
  db.rules.push_back(zelt::testing::PrefixRule(1000, "e|"));
  db.groups.push_back({1, std::nullopt, 0, std::vector<uint64_t>(members, 1000)});
  for (uint32_t g = 2; g <= groups; ++g) db.groups.push_back({g, std::nullopt, 0, {1000}});
  const std::string rules = Dir().File(name + ".rules");
  const std::string mapped = Dir().File(name + ".rulesdump");
  zelt::rules::WriteRulesDump(db, rules);
  zelt::testing::WriteQuietMappedDump(rules, mapped);
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(mapped.c_str(), &release);
  if (arena == nullptr) return -1;
  auto *root = static_cast<db_root *>(brp_get_pointer_with_number(arena, 0));
  struct group_member *shared = nullptr;
  for (rule_group *g = root->group_list; g != nullptr; g = g->next) {
    if (g->group_id == 1) shared = g->members;
  }
  for (rule_group *g = root->group_list; g != nullptr; g = g->next) g->members = shared;
  const double mib = static_cast<double>(brp_get_region_size(arena)) / (1 << 20);
  int rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    db_root *checked = nullptr;
    zelt::CheckLegacyArena(arena, &checked);
    ++rounds;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 0.5);
  release(arena);
  return seconds / rounds * 1e3 / mib;
}

void Report(benchmark::State &state, double large, double base) {
  state.counters["product_ms"] = large;
  state.counters["floor_ms"] = base;
  state.counters["ratio"] = large / base;
  state.counters["target"] = 2.0;
}

void BM_ValidCombined(benchmark::State &state) {
  for (auto _ : state) {
    Report(state, CombinedMsPerMiB(ValidCombined(120000), "valid4.v2"),
           CombinedMsPerMiB(ValidCombined(30000), "valid1.v2"));
  }
  state.SetLabel("valid combined: ms/MiB at 4x size vs 1x");
}

void BM_ListedManyTimes(benchmark::State &state) {
  for (auto _ : state) {
    Report(state, CombinedMsPerMiB(ListedManyTimes(120000), "listed4.v2"),
           CombinedMsPerMiB(ListedManyTimes(30000), "listed1.v2"));
  }
  state.SetLabel("rules listed many times: ms/MiB at 4x size vs 1x");
}

void BM_SharedTails(benchmark::State &state) {
  for (auto _ : state) {
    Report(state, CombinedMsPerMiB(SharedTails(400000), "tails4.v2"),
           CombinedMsPerMiB(SharedTails(100000), "tails1.v2"));
  }
  state.SetLabel("shared list tails (refused): ms/MiB at 4x size vs 1x");
}

void BM_SharedMembers(benchmark::State &state) {
  for (auto _ : state) {
    Report(state, SharedMembersMsPerMiB(40000, 60000, "members4"),
           SharedMembersMsPerMiB(10000, 15000, "members1"));
  }
  state.SetLabel("legacy groups sharing members: ms/MiB at 4x size vs 1x");
}

BENCHMARK(BM_ValidCombined)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListedManyTimes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SharedTails)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SharedMembers)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
