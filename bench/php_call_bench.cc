// What a protected call costs in PHP: a loop of 1,000,000 calls of strrev (a cheap internal
// function) in the PHP CLI, the empty loop subtracted, under five configurations run side by
// side. Each round starts one PHP process per configuration, in an order that rotates from
// round to round; each process times the empty loop and the call loop in turn and reports the
// medians of its repetitions; a configuration's figure is the median over the rounds. The
// configurations:
//   - not loaded: PHP without the extension (the floor of every figure);
//   - not hooked: the extension with a set that does not name strrev (target: +1 ns);
//   - hooked, no rule: the set names strrev, no rule is tried (target: +15 ns);
//   - one legacy rule: one flow rule is tried on every call and does not match (target: +15 ns
//     plus that rule's bare pcre_exec on the same flow, timed in this process in every round);
//   - one combined scanner: the combined set runs one flow scanner on every call, which does
//     not match (target: +15 ns plus its bare hs_scan on the same flow, timed likewise).
// Each process also reports what it ran under (extension loaded, strrev hooked, the set's
// generation, the calls the extension counted, its verdicts and the flow); a configuration that
// is not what it claims fails the benchmark instead of giving a figure.
//
// The FastCGI figure: requests per second of php-fpm (4 static workers, one master each) on a
// script making 100 strrev calls, with the extension (the one-legacy-rule set) and without,
// four client threads each, rounds alternating between the two servers.
//
// The extension is the zelt.so that `make php` builds (ZELT_PHP_EXTENSION); without it every
// figure is an error saying so.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <pcre.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "rules/compiled_pcre.h"

extern char **environ;

namespace {

const std::string kRulesTool = std::string(ZELT_BUILD_DIR) + "/zelt_rules";
const std::string kExtension = ZELT_PHP_EXTENSION;
const std::string kPhp = "/usr/bin/php8.2";
const std::string kCacheDir = std::string(ZELT_BENCH_CACHE_DIR) + "/php-call";

constexpr int kCalls = 1000000;
constexpr int kRepetitionsPerProcess = 7;
constexpr int kRounds = 21;

// The flow rule of the legacy set and the flow scanner of the combined one. Neither matches the
// loop's flow ("r|": strrev's code once, a repeated code is not added again), so every call
// tries it in full and no call gets a verdict.
constexpr char kFlowRegex[] = "r\\|(?:[a-z]\\|)*b\\|";
constexpr char kFlowExpression[] = "^r\\|(?:[a-z]\\|)*b\\|";

// ---- processes --------------------------------------------------------------------------------

struct Outcome {
  bool ok = false;  // exited 0
  std::string out;
};

// Runs argv with its output captured (stderr to /dev/null).
Outcome Capture(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Outcome o;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) o.out.append(buffer, n);
  close(pipe_fds[0]);
  if (rc != 0) return {};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {};
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- the sets ---------------------------------------------------------------------------------

// text as a JSON string's contents.
std::string JsonEscaped(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '"') out.push_back('\\');
    out.push_back(*p);
  }
  return out;
}

std::string Source(bool names_strrev, bool legacy_rule, bool combined) {
  std::ostringstream s;
  s << R"({"format": 1, "func_dict": {"base64_decode": {"call_code": "b"})";
  if (names_strrev) s << R"(, "strrev": {"call_code": "r"})";
  s << R"(}, "letter_map": {"b": "base64_decode")";
  if (names_strrev) s << R"(, "r": "strrev")";
  s << "}";
  if (legacy_rule) {
    s << R"(, "rules": [{"rule_id": 10001, "rule_info": "reversed after decoding",
              "flow_pattern": {"regex": ")"
      << JsonEscaped(kFlowRegex) << R"(", "study": true}}],
            "groups": [{"group_id": 0, "group_name": "general", "group_default": 1,
                        "members": [10001]}])";
  }
  if (combined) {
    s << R"(, "combined": {"scanners": [{"name": "flow", "patterns": [{"expression": ")"
      << JsonEscaped(kFlowExpression) << R"(", "id": 20, "flags": ["SINGLEMATCH"]}]}],
             "function_rules": [
               {"name": "strrev", "letter": "r", "function_flags": [1, 4], "flow_scanner": "flow",
                "chains": [{"chain_id": 20001, "mask": {"bits": [20]},
                            "group": {"group_id": 0, "group_default": 1}}]},
               {"name": "base64_decode", "letter": "b", "function_flags": 1}]})";
  }
  s << "}\n";
  return s.str();
}

// Compiles and installs source as base directory `name` of the cache; empty on failure.
std::string InstallSet(const std::string &name, const std::string &source) {
  const std::string json = kCacheDir + "/" + name + ".json";
  const std::string out = kCacheDir + "/" + name + ".compiled";
  const std::string base = kCacheDir + "/" + name;
  std::filesystem::remove_all(out);
  std::filesystem::remove_all(base);
  WriteFile(json, source);
  if (!Capture({kRulesTool, "compile", json, "-o", out}).ok) return "";
  if (!Capture({kRulesTool, "install", out, "--to", base}).ok) return "";
  return base;
}

// ---- the PHP loop -----------------------------------------------------------------------------

// Prints "CALL_NS LOADED HOOKED GENERATION CALLS VERDICTS FLOW": the median over the
// repetitions of (call loop - empty loop) per iteration, each pair run back to back, then what
// the extension reports.
constexpr char kLoopScript[] = R"(<?php
$n = (int)$argv[1];
$reps = (int)$argv[2];
$s = 'abc';
$per_call = [];
for ($k = 0; $k < $reps; ++$k) {
  $t = hrtime(true);
  for ($i = 0; $i < $n; ++$i) { }
  $empty = hrtime(true) - $t;
  $t = hrtime(true);
  for ($i = 0; $i < $n; ++$i) { strrev($s); }
  $per_call[] = (hrtime(true) - $t - $empty) / $n;
}
sort($per_call);
$loaded = extension_loaded('zelt');
$st = $loaded ? zelt_status() : [];
printf("%.4f %d %d %s %d %d %s\n", $per_call[intdiv($reps, 2)],
       $loaded ? 1 : 0, isset($st['hooked']['strrev']) ? 1 : 0, $st['generation'] ?? 'none',
       $st['calls'] ?? 0, $st['verdicts'] ?? 0, ($st['flow'] ?? '') === '' ? '-' : $st['flow']);
)";
struct Config {
  const char *name;
  std::string base;  // empty: the extension is not loaded
  bool hooked;
  const char *generation;
};

struct LoopResult {
  double per_call_ns;  // call loop minus empty loop, per iteration
  std::string flow;
};

// One process of the loop under config; an error text instead when it fails or is not what
// the configuration claims.
std::optional<LoopResult> RunLoop(const Config &c, const std::string &script, std::string *error) {
  std::vector<std::string> args = {kPhp, "-n"};
  if (!c.base.empty()) {
    args.insert(args.end(), {"-d", "extension=" + kExtension, "-d", "zelt.opts_dir=" + c.base});
  }
  args.insert(args.end(), {script, std::to_string(kCalls), std::to_string(kRepetitionsPerProcess)});
  const Outcome o = Capture(args);
  std::istringstream in(o.out);
  double per_call_ns = 0;
  int loaded = 0, hooked = 0;
  std::string generation, flow;
  int64_t calls = 0, verdicts = 0;
  if (!o.ok || !(in >> per_call_ns >> loaded >> hooked >> generation >> calls >> verdicts >> flow)) {
    *error = std::string(c.name) + ": the PHP loop failed (" + o.out + ")";
    return std::nullopt;
  }
  const int64_t expected_calls = c.hooked ? int64_t{kCalls} * kRepetitionsPerProcess : 0;
  if (loaded != (c.base.empty() ? 0 : 1) || hooked != (c.hooked ? 1 : 0) ||
      (!c.base.empty() && generation != c.generation) || calls < expected_calls || verdicts != 0) {
    *error = std::string(c.name) + ": ran as loaded=" + std::to_string(loaded) +
             " hooked=" + std::to_string(hooked) + " generation=" + generation +
             " calls=" + std::to_string(calls) + " verdicts=" + std::to_string(verdicts);
    return std::nullopt;
  }
  return LoopResult{per_call_ns, flow};
}

// ---- the bare matches -------------------------------------------------------------------------

// The rule's pattern compiled and studied as the rules tool stores it, run as the matcher runs
// a flow pattern (anchored, no start optimisation, a 30-int vector); ns per pcre_exec.
double BarePcreExecNs(const std::string &flow) {
  static const zelt::rules::CompiledPcre compiled = zelt::rules::CompileAndStudyPcre(kFlowRegex);
  static pcre_extra extra = [] {
    pcre_extra e{};
    e.flags = PCRE_EXTRA_STUDY_DATA;
    e.study_data = const_cast<unsigned char *>(compiled.study->data());
    return e;
  }();
  const auto *code = reinterpret_cast<const pcre *>(compiled.code.data());
  constexpr int kIterations = 1000000;
  int matches = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kIterations; ++i) {
    int ovector[30];
    matches += pcre_exec(code, &extra, flow.data(), static_cast<int>(flow.size()), 0,
                         PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30) > 0;
    benchmark::DoNotOptimize(matches);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return matches == 0 ? ns / kIterations : -1;
}

int NoteMatch(unsigned int, unsigned long long, unsigned long long, unsigned int, void *ctx) {
  ++*static_cast<int *>(ctx);
  return 0;
}

// The scanner compiled as the rules tool compiles it (block mode, the generic platform), one
// block scan of the flow; ns per hs_scan.
double BareHsScanNs(const std::string &flow) {
  static hs_database_t *db = nullptr;
  static hs_scratch_t *scratch = nullptr;
  if (db == nullptr) {
    hs_platform_info_t platform{};
    platform.tune = HS_TUNE_FAMILY_GENERIC;
    platform.cpu_features = 0;
    hs_compile_error_t *error = nullptr;
    if (hs_compile(kFlowExpression, HS_FLAG_SINGLEMATCH, HS_MODE_BLOCK, &platform, &db, &error) !=
            HS_SUCCESS ||
        hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
      if (error != nullptr) hs_free_compile_error(error);
      return -1;
    }
  }
  constexpr int kIterations = 1000000;
  int matches = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kIterations; ++i) {
    hs_scan(db, flow.data(), static_cast<unsigned>(flow.size()), 0, scratch, NoteMatch, &matches);
    benchmark::DoNotOptimize(matches);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return matches == 0 ? ns / kIterations : -1;
}

// ---- the side-by-side run ---------------------------------------------------------------------

enum ConfigIndex { kNotLoaded, kNotHooked, kHookedNoRule, kLegacyRule, kCombinedScanner, kConfigs };

struct CallFigures {
  std::string error;               // not empty: no figures
  double per_call_ns[kConfigs]{};  // medians over the rounds
  double pcre_exec_ns = 0;
  double hs_scan_ns = 0;
  std::string flow;
};

const CallFigures &MeasureCalls() {
  static const CallFigures figures = [] {
    CallFigures f;
    if (access(kExtension.c_str(), R_OK) != 0) {
      f.error = kExtension + " is not built (make php)";
      return f;
    }
    std::filesystem::create_directories(kCacheDir);
    const std::string script = kCacheDir + "/strrev_loop.php";
    WriteFile(script, kLoopScript);
    Config configs[kConfigs] = {
        {"not loaded", "", false, "none"},
        {"not hooked", InstallSet("not_hooked", Source(false, false, false)), false, "legacy"},
        {"hooked, no rule", InstallSet("no_rule", Source(true, false, false)), true, "legacy"},
        {"one legacy rule", InstallSet("legacy_rule", Source(true, true, false)), true, "legacy"},
        {"one combined scanner", InstallSet("combined", Source(true, false, true)), true,
         "combined"},
    };
    for (int c = kNotHooked; c < kConfigs; ++c) {
      if (configs[c].base.empty()) {
        f.error = std::string("cannot install the set of \"") + configs[c].name + "\"";
        return f;
      }
    }
    std::vector<double> samples[kConfigs], pcre_ns, hs_ns;
    std::string flows[kConfigs];
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < kConfigs; ++k) {
        const int c = (round + k) % kConfigs;
        const std::optional<LoopResult> r = RunLoop(configs[c], script, &f.error);
        if (!r) return f;
        samples[c].push_back(r->per_call_ns);
        flows[c] = r->flow;
      }
      // The floors run on the flow the legacy rule saw.
      pcre_ns.push_back(BarePcreExecNs(flows[kLegacyRule]));
      hs_ns.push_back(BareHsScanNs(flows[kCombinedScanner]));
      if (pcre_ns.back() < 0 || hs_ns.back() < 0) {
        f.error = "the bare pattern matched the loop's flow, or the scanner did not compile";
        return f;
      }
    }
    for (int c = 0; c < kConfigs; ++c) f.per_call_ns[c] = Median(samples[c]);
    f.pcre_exec_ns = Median(pcre_ns);
    f.hs_scan_ns = Median(hs_ns);
    f.flow = flows[kLegacyRule];
    return f;
  }();
  return figures;
}

// One figure: config against "not loaded", allowed `budget_ns` more per call.
void CallFigure(benchmark::State &state, ConfigIndex config, double budget_ns,
                const std::string &what) {
  for (auto _ : state) {
    const CallFigures &f = MeasureCalls();
    state.SetIterationTime(1);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      return;
    }
  }
  const CallFigures &f = MeasureCalls();
  if (!f.error.empty()) return;
  const double product = f.per_call_ns[config];
  const double floor = f.per_call_ns[kNotLoaded];
  state.counters["product_ns"] = product;
  state.counters["floor_ns"] = floor;
  state.counters["overhead_ns"] = product - floor;
  state.counters["budget_ns"] = budget_ns;
  state.counters["ratio"] = product / floor;
  state.counters["target"] = (floor + budget_ns) / floor;
  char label[256];
  std::snprintf(label, sizeof label, "strrev in PHP, %s vs not loaded: %+.1f ns per call (at most %+.1f%s)",
                what.c_str(), product - floor, budget_ns,
                config == kLegacyRule   ? ", with the bare pcre_exec"
                : config == kCombinedScanner ? ", with the bare hs_scan"
                                         : "");
  state.SetLabel(label);
}

void BM_StrrevNotHooked(benchmark::State &state) {
  CallFigure(state, kNotHooked, 1, "loaded, not hooked");
}

void BM_StrrevHookedNoRule(benchmark::State &state) {
  CallFigure(state, kHookedNoRule, 15, "hooked, no rule");
}

void BM_StrrevOneLegacyRule(benchmark::State &state) {
  const CallFigures &f = MeasureCalls();
  char what[96];
  std::snprintf(what, sizeof what, "one legacy rule (bare pcre_exec %.1f ns)", f.pcre_exec_ns);
  CallFigure(state, kLegacyRule, 15 + f.pcre_exec_ns, what);
  state.counters["bare_pcre_exec_ns"] = f.pcre_exec_ns;
}

void BM_StrrevOneCombinedScanner(benchmark::State &state) {
  const CallFigures &f = MeasureCalls();
  char what[96];
  std::snprintf(what, sizeof what, "one combined scanner (bare hs_scan %.1f ns)", f.hs_scan_ns);
  CallFigure(state, kCombinedScanner, 15 + f.hs_scan_ns, what);
  state.counters["bare_hs_scan_ns"] = f.hs_scan_ns;
}

BENCHMARK(BM_StrrevNotHooked)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StrrevHookedNoRule)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StrrevOneLegacyRule)->UseManualTime()->Iterations(1);
BENCHMARK(BM_StrrevOneCombinedScanner)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
