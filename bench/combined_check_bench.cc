// The combined-database check over a stream of calls, against the bare hs_scan calls it makes
// (same scanners, same buffers, same scratch), side by side in one run. The figure of merit is
// the ratio check / bare scans (target: at most 1.2): what the check adds to the scanning is
// the set, the confirmations, the fixed tests, the filters and the chain walk.
//
// The database has the shape of a production one: 300 function rules sharing a flow scanner, a
// parameter scanner and a script scanner of 2000 to 3000 patterns each, an exclusion scanner and
// a domain scanner; 64 words of condition set (and, for comparison, 8); 10 filters and 40
// chains per function; a fifth of the scanner identifiers confirmed by a regular expression.
// Each request has ten parameters of 200 to 400 bytes and a script name, and makes 32 calls of
// random functions with random flows. The inputs carry a few pattern words each, so every scan reports matches, and almost no
// chain is selected (the chain walk goes to the end of its list, its dearest case).
//
// Only the calls are timed: the parameter store is filled for each request outside the timed
// region. No counters run. The side-by-side benchmark runs twice: with the calls spread over all
// 300 functions (/functions:300, the records of the function come from far in the memory
// hierarchy), and over 8 of them (/functions:8, a host that calls a few functions often).
#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "database/combined_format.h"
#include "rules/combined_db_writer.h"
#include "testing/engine_fixture.h"
#include "testing/temp_dir.h"
#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/combined_check.h"
#include "zelt/engine.h"
#include "zelt/params.h"
#include "zelt/settings.h"

namespace {

using zelt::rules::CombinedChain;
using zelt::rules::CombinedConfirmation;
using zelt::rules::CombinedDatabase;
using zelt::rules::CombinedFilter;
using zelt::rules::CombinedFunctionRule;
using zelt::rules::CombinedGroup;
using zelt::rules::CombinedScanner;
using zelt::rules::CombinedWords;

constexpr int kFunctions = 300;
// Words of the condition set of the database being built (the fixture of each shape sets it).
int state_words = 64;
uint32_t ConfirmBase() { return 64 * static_cast<uint32_t>(state_words); }
constexpr int kFlowPatterns = 2000;
constexpr int kParamPatterns = 3000;
constexpr int kScriptPatterns = 2000;
constexpr int kExcludePatterns = 500;
constexpr int kDomainPatterns = 1000;
constexpr int kFilters = 10;
constexpr int kChains = 40;
constexpr int kRequests = 64;
constexpr int kCallsPerRequest = 32;
constexpr int kParams = 10;
constexpr int kFlowCodes = 30;

using Random = std::mt19937_64;

int Uniform(Random &rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Bits that scanners set: above the bits of fixed role.
unsigned ScannerBit(Random &rng) {
  return static_cast<unsigned>(Uniform(rng, 32, 64 * state_words - 1));
}

std::string Word(const char *stem, int i) { return stem + std::to_string(10000 + i); }

char Code(Random &rng) { return static_cast<char>('a' + Uniform(rng, 0, 25)); }

// ---- the database ----------------------------------------------------------------------------

struct Identifiers {
  std::vector<std::optional<CombinedConfirmation>> confirmations;

  // A match identifier: a fifth of them confirmed by a short anchored pattern (half of the
  // buffers pass it), the others bit numbers.
  uint32_t Next(Random &rng) {
    if (Uniform(rng, 0, 4) != 0) return ScannerBit(rng);
    CombinedConfirmation c;
    c.bit = ScannerBit(rng);
    c.regex = Uniform(rng, 0, 1) == 0 ? "[a-m]" : "[a-z]{2}";
    confirmations.push_back(c);
    return ConfirmBase() + static_cast<uint32_t>(confirmations.size() - 1);
  }
};

CombinedScanner WordScanner(const char *name, const char *stem, int n, Identifiers &ids,
                            Random &rng) {
  CombinedScanner s{name, {}};
  for (int i = 0; i < n; ++i) {
    std::string expression = Word(stem, i);
    if (i % 3 == 1) expression += "\\s*\\(";
    if (i % 3 == 2) expression += "[0-9]{0,3}";
    s.patterns.push_back({expression, ids.Next(rng), i % 5 == 0 ? HS_FLAG_CASELESS : 0u});
  }
  return s;
}

CombinedScanner FlowScanner(Identifiers &ids, Random &rng) {
  CombinedScanner s{"flow", {}};
  for (int i = 0; i < kFlowPatterns; ++i) {
    std::string expression;
    for (int k = 0; k < 3; ++k) {
      expression += Code(rng);
      expression += "\\|";
    }
    s.patterns.push_back({expression, ids.Next(rng), 0});
  }
  return s;
}

CombinedWords RandomMask(Random &rng, int bits) {
  CombinedWords mask(static_cast<size_t>(state_words), 0);
  for (int i = 0; i < bits; ++i) {
    const unsigned b = ScannerBit(rng);
    mask[b / 64] |= uint64_t{1} << (b % 64);
  }
  return mask;
}

CombinedFunctionRule FunctionRule(int i, Random &rng) {
  CombinedFunctionRule r;
  r.name = "function_" + std::to_string(i);
  r.letter = static_cast<int8_t>('a' + i % 26);
  r.function_flags = 0x4 | 0x8 | 0x10;
  if (i % 4 == 0) r.function_flags |= 0x80;
  if (i % 4 == 1) r.function_flags |= 0x200;
  if (i % 8 == 2) r.function_flags |= 0x400;
  if (i % 8 == 3) r.function_flags |= 0x800;
  r.flow_scanner = "flow";
  r.param_scanner = "param";
  r.script_scanner = "script";
  for (int k = 0; k < kFilters; ++k) {
    CombinedFilter f;
    f.target_bit = static_cast<int32_t>(ScannerBit(rng));
    f.mask = RandomMask(rng, 2);
    r.filters.push_back(f);
  }
  for (int k = 0; k < kChains; ++k) {
    CombinedChain c;
    c.chain_id = 1000 + 100 * i + k;
    c.group = CombinedGroup{0, 1};
    c.chain_name = "chain " + std::to_string(c.chain_id);
    c.mask = RandomMask(rng, 3);
    r.chains.push_back(c);
  }
  return r;
}

CombinedDatabase Database(Random &rng) {
  CombinedDatabase db;
  db.state_words = state_words;
  db.confirm_base = ConfirmBase();
  db.initial_state = CombinedWords{0x2 | 0x100 | 0x200 | 0x1000};
  Identifiers ids;
  db.scanners.push_back(FlowScanner(ids, rng));
  db.scanners.push_back(WordScanner("param", "arg", kParamPatterns, ids, rng));
  db.scanners.push_back(WordScanner("script", "dir", kScriptPatterns, ids, rng));
  CombinedScanner exclude{"exclude", {}};
  for (int i = 0; i < kExcludePatterns; ++i) exclude.patterns.push_back({Word("skip", i), 1, 0});
  CombinedScanner domain{"domain", {}};
  for (int i = 0; i < kDomainPatterns; ++i) {
    domain.patterns.push_back({"^" + Word("host", i) + "\\.test$", 1, 0});
  }
  db.scanners.push_back(exclude);
  db.scanners.push_back(domain);
  db.exclude_scanner = "exclude";
  db.domain_scanner = "domain";
  db.confirmations = ids.confirmations;
  for (int i = 0; i < kFunctions; ++i) db.function_rules.push_back(FunctionRule(i, rng));
  return db;
}

// ---- the stream of calls --------------------------------------------------------------------

std::string Text(Random &rng, int length, const char *stem, int words) {
  std::string text;
  while (static_cast<int>(text.size()) < length) {
    text += static_cast<char>(Uniform(rng, 0, 6) == 0 ? ' ' : 'a' + Uniform(rng, 0, 25));
  }
  for (int k = 0; k < words; ++k) {
    const std::string w = Word(stem, Uniform(rng, 0, kParamPatterns - 1));
    text.replace(static_cast<size_t>(Uniform(rng, 0, length - 12)), w.size(), w);
  }
  return text;
}

struct Call {
  int function;
  std::string flow;
};

struct Request {
  std::vector<std::string> params;
  std::vector<std::string> domains;  // zelt_extract_domain_name of each parameter
  std::string script;
  std::vector<Call> calls;
};

Request MakeRequest(Random &rng) {
  Request r;
  for (int i = 0; i < kParams; ++i) {
    std::string p = Text(rng, Uniform(rng, 200, 400), "arg", 2);
    if (i == 3) p.replace(0, 24, "http://" + Word("host", Uniform(rng, 0, 2 * kDomainPatterns)) + "/");
    r.params.push_back(p);
    char domain[256] = {};
    zelt_extract_domain_name(p.c_str(), domain);
    r.domains.emplace_back(domain);
  }
  r.script = "/var/www/" + Word("dir", Uniform(rng, 0, kScriptPatterns - 1)) + "/index.php";
  for (int c = 0; c < kCallsPerRequest; ++c) {
    Call call{Uniform(rng, 0, kFunctions - 1), ""};
    for (int k = 0; k < kFlowCodes; ++k) {
      call.flow += Code(rng);
      call.flow += '|';
    }
    r.calls.push_back(call);
  }
  return r;
}

// ---- the fixture ----------------------------------------------------------------------------

struct Fixture {
  zelt::testing::TempDir dir;
  CombinedDatabase db;
  zelt::rules::CombinedImage image;
  std::vector<const pd_function_rule *> rules;
  const hs_database_t *flow = nullptr;
  const hs_database_t *param = nullptr;
  const hs_database_t *script = nullptr;
  const hs_database_t *exclude = nullptr;
  const hs_database_t *domain = nullptr;
  std::vector<Request> requests;
};

const hs_database_t *Scanner(const Fixture &f, const char *name) {
  return reinterpret_cast<const hs_database_t *>(zelt::PdAt(f.image.scanners.at(name)));
}

// The fixture of a set of `words` words, built on first use; one database is loaded at a time.
const Fixture &GetFixture(int words = 64) {
  static Fixture *fixture = nullptr;
  if (fixture != nullptr && fixture->db.state_words == words) return *fixture;
  delete fixture;
  zelt_pd_database_deinit();
  state_words = words;
  fixture = [] {
    auto *f = new Fixture;
    Random rng(20261220);
    f->db = Database(rng);
    f->image = zelt::rules::BuildCombinedImage(f->db);
    if (zelt::testing::InstallCombinedDatabase(f->image, f->dir.path()) != 1 ||
        zelt::CombinedDb().pd_scratch == nullptr) {
      std::fprintf(stderr, "the combined database does not load with a scratch\n");
      std::exit(1);
    }
    for (const uint64_t offset : f->image.function_rules) {
      f->rules.push_back(reinterpret_cast<const pd_function_rule *>(zelt::PdAt(offset)));
    }
    f->flow = Scanner(*f, "flow");
    f->param = Scanner(*f, "param");
    f->script = Scanner(*f, "script");
    f->exclude = Scanner(*f, "exclude");
    f->domain = Scanner(*f, "domain");
    for (int i = 0; i < kRequests; ++i) f->requests.push_back(MakeRequest(rng));
    return f;
  }();
  return *fixture;
}

void Install(const Request &r) {
  zelt_free_func_params_new();
  for (const std::string &p : r.params) zelt_add_func_param_new(p.data(), p.size());
  zelt_set_cur_php_fname(r.script.c_str(), nullptr, 1);
}

// ---- the two workloads ----------------------------------------------------------------------

int CountMatch(unsigned int, unsigned long long, unsigned long long, unsigned int, void *context) {
  ++*static_cast<uint64_t *>(context);
  return 0;
}

int StopAtMatch(unsigned int, unsigned long long, unsigned long long, unsigned int,
                void *context) {
  ++*static_cast<uint64_t *>(context);
  return 1;
}

// The scans one check of call makes, in its order, with callbacks that only count.
uint64_t BareScans(const Fixture &f, const Request &r, const Call &call, int function,
                   char *flow) {
  hs_scratch_t *scratch = zelt::CombinedDb().pd_scratch;
  const uint64_t flags = f.db.function_rules[static_cast<size_t>(function)].function_flags;
  uint64_t matches = 0;
  auto scan = [&](const hs_database_t *db, const std::string &bytes, match_event_handler cb) {
    return hs_scan(db, bytes.data(), static_cast<unsigned>(bytes.size()), 0, scratch, cb,
                   &matches);
  };
  hs_scan(f.flow, flow, static_cast<unsigned>(call.flow.size()), 0, scratch, CountMatch, &matches);
  for (const std::string &p : r.params) {
    if (scan(f.param, p, CountMatch) != HS_SUCCESS) break;
  }
  scan(f.script, r.script, CountMatch);
  if ((flags & 0x180) != 0) {
    for (const std::string &p : r.params) {
      if (p.size() > 4 && scan(f.exclude, p, StopAtMatch) != HS_SUCCESS) break;
    }
  }
  if ((flags & 0x200) != 0 && r.script.size() > 4) scan(f.exclude, r.script, CountMatch);
  if ((flags & 0x400) != 0) {
    for (const std::string &d : r.domains) {
      if (scan(f.domain, d, StopAtMatch) != HS_SUCCESS) break;
    }
  }
  return matches;
}

int Check(const Fixture &f, const Call &call, int function, char *flow) {
  chain_result result;
  zelt_pd_database_check(&result, f.rules[static_cast<size_t>(function)], flow,
                         call.flow.size(), 0, 0, 0);
  return result.result;
}

using Clock = std::chrono::steady_clock;

// Runs work(call, function, flow buffer) for every call of request r, its function taken among
// the first `functions`; returns the seconds.
template <typename Work>
double TimeRequest(const Request &r, int functions, Work work) {
  char flows[kCallsPerRequest][2 * kFlowCodes + 1];
  for (size_t c = 0; c < r.calls.size(); ++c) {
    std::memcpy(flows[c], r.calls[c].flow.c_str(), r.calls[c].flow.size() + 1);
  }
  const auto start = Clock::now();
  for (size_t c = 0; c < r.calls.size(); ++c) {
    benchmark::DoNotOptimize(work(r.calls[c], r.calls[c].function % functions, flows[c]));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void SetPerCall(benchmark::State &state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCallsPerRequest);
}

void BM_BareScans(benchmark::State &state) {
  const Fixture &f = GetFixture();
  size_t next = 0;
  uint64_t matches = 0;
  for (auto _ : state) {
    const Request &r = f.requests[next++ % f.requests.size()];
    Install(r);
    state.SetIterationTime(TimeRequest(r, kFunctions, [&](const Call &c, int fn, char *flow) {
      const uint64_t n = BareScans(f, r, c, fn, flow);
      matches += n;
      return n;
    }));
  }
  SetPerCall(state);
  state.counters["matches_per_call"] =
      static_cast<double>(matches) / (static_cast<double>(state.iterations()) * kCallsPerRequest);
}

void BM_Check(benchmark::State &state) {
  const Fixture &f = GetFixture();
  size_t next = 0;
  for (auto _ : state) {
    const Request &r = f.requests[next++ % f.requests.size()];
    Install(r);
    state.SetIterationTime(TimeRequest(
        r, kFunctions, [&](const Call &c, int fn, char *flow) { return Check(f, c, fn, flow); }));
  }
  SetPerCall(state);
}

// Both workloads on every request, alternating which goes first; the ratio of the sums and the
// share of the check's time spent outside hs_scan.
void BM_CheckVsBareScans(benchmark::State &state) {
  const Fixture &f = GetFixture(static_cast<int>(state.range(1)));
  const int functions = static_cast<int>(state.range(0));
  size_t next = 0;
  double scans_s = 0;
  double check_s = 0;
  int64_t verdicts = 0;
  bool check_first = false;
  for (auto _ : state) {
    const Request &r = f.requests[next++ % f.requests.size()];
    Install(r);
    double iteration_s = 0;
    auto bare = [&] {
      const double s = TimeRequest(r, functions, [&](const Call &c, int fn, char *flow) {
        return BareScans(f, r, c, fn, flow);
      });
      scans_s += s;
      iteration_s += s;
    };
    auto check = [&] {
      const double s = TimeRequest(r, functions, [&](const Call &c, int fn, char *flow) {
        const int found = Check(f, c, fn, flow);
        verdicts += found;
        return found;
      });
      check_s += s;
      iteration_s += s;
    };
    if (check_first) {
      check();
      bare();
    } else {
      bare();
      check();
    }
    check_first = !check_first;
    state.SetIterationTime(iteration_s);
  }
  const double calls = static_cast<double>(state.iterations()) * kCallsPerRequest;
  state.counters["scans_ns_per_call"] = scans_s / calls * 1e9;
  state.counters["check_ns_per_call"] = check_s / calls * 1e9;
  state.counters["ratio"] = check_s / scans_s;
  state.counters["outside_share"] = (check_s - scans_s) / check_s;
  state.counters["verdicts_per_call"] = static_cast<double>(verdicts) / calls;
  state.counters["product_ns"] = check_s / calls * 1e9;
  state.counters["floor_ns"] = scans_s / calls * 1e9;
  state.counters["target"] = 1.2;
  state.SetLabel("combined check per call vs its bare hs_scan calls, " +
                 std::to_string(functions) + " functions, " + std::to_string(state.range(1)) +
                 " words");
}

BENCHMARK(BM_BareScans)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Check)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_CheckVsBareScans)
    ->ArgNames({"functions", "words"})
    ->Args({kFunctions, 64})
    ->Args({8, 64})
    ->Args({kFunctions, 8})
    ->Args({8, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
