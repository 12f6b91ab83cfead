// The command as a process, against programs that do nothing, run side by side: each
// iteration spawns the command and its floor once each (alternating which goes first) and
// waits for both; the figures are the medians over all iterations.
//  - on the demo database (demo/sample.json compiled by zelt_rules) against a C++ program
//    linked with the same libraries (target at most 1.2): what the command costs beyond
//    starting a process with its libraries;
//  - on the mapped 64 MiB database (kLargeMaps of bench_databases.h) against the same program
//    (target at most 1.5) and against a C program (shown for comparison).
// The command runs "eval" on the flow "e|k|f|" with its output sent to /dev/null; its exit
// status must be 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_databases.h"

extern char **environ;

namespace {

using zelt::bench::BenchDb;

const std::string kCommand = std::string(ZELT_BUILD_DIR) + "/zelt_flow_check";
const std::string kRulesTool = std::string(ZELT_BUILD_DIR) + "/zelt_rules";
const std::string kTrivialCxx = std::string(ZELT_BUILD_DIR) + "/bench-programs/zelt_bench_trivial_cxx";
const std::string kTrivialC = std::string(ZELT_BUILD_DIR) + "/bench-programs/zelt_bench_trivial_c";

// Runs argv with ZELT_OPTS_DIR=opts_dir (when not empty) added to the environment and its
// output sent to /dev/null; returns the wall time in seconds, or -1 when it did not exit 0.
double Run(const std::vector<std::string> &args, const std::string &opts_dir) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  if (!opts_dir.empty()) env_strings.push_back("ZELT_OPTS_DIR=" + opts_dir);
  std::vector<char *> envp;
  for (std::string &e : env_strings) envp.push_back(e.data());
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("ZELT_OPTS_DIR=", 0) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// The demo database, written by the writer program into the cache directory.
const std::string &DemoDir() {
  static const std::string dir = [] {
    const std::string d = std::string(ZELT_BENCH_CACHE_DIR) + "/demo";
    std::filesystem::remove_all(d);
    if (Run({kRulesTool, "compile", std::string(ZELT_SOURCE_DIR) + "/demo/sample.json", "-o", d}, "") < 0) {
      std::fprintf(stderr, "cannot write the demo database\n");
      std::exit(1);
    }
    std::FILE *lock = std::fopen((d + "/.zelt-lock").c_str(), "w");
    if (lock != nullptr) std::fclose(lock);
    return d;
  }();
  return dir;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Medians {
  double product_s = 0;
  double floor_s = 0;
};

// Each iteration runs the command and `floor` once each, alternating which goes first; the
// medians of both. Zeros, with the benchmark marked failed, when a program fails.
Medians RunSideBySide(benchmark::State &state, const std::string &opts_dir,
                      const std::string &floor) {
  const std::vector<std::string> command = {kCommand, "eval", "e|k|f|"};
  std::vector<double> product_s, floor_s;
  bool command_first = false;
  for (auto _ : state) {
    double c = 0, f = 0;
    if (command_first) {
      c = Run(command, opts_dir);
      f = Run({floor}, opts_dir);
    } else {
      f = Run({floor}, opts_dir);
      c = Run(command, opts_dir);
    }
    command_first = !command_first;
    if (c < 0 || f < 0) {
      state.SkipWithError("a program failed");
      return {};
    }
    product_s.push_back(c);
    floor_s.push_back(f);
    state.SetIterationTime(c + f);
  }
  return {Median(product_s), Median(floor_s)};
}

void CommandVs(benchmark::State &state, const std::string &opts_dir, const std::string &floor,
               double target, const char *label) {
  const Medians m = RunSideBySide(state, opts_dir, floor);
  if (m.floor_s == 0) return;
  state.counters["product_ms"] = m.product_s * 1e3;
  state.counters["floor_ms"] = m.floor_s * 1e3;
  state.counters["ratio"] = m.product_s / m.floor_s;
  state.counters["target"] = target;
  state.SetLabel(label);
}

void BM_CommandOnDemoVsTrivialCxx(benchmark::State &state) {
  CommandVs(state, DemoDir(), kTrivialCxx, 1.2,
            "command on the demo database vs trivial C++ program, same libraries");
}

void BM_CommandOnMapped64MiBVsTrivialCxx(benchmark::State &state) {
  CommandVs(state, zelt::bench::InstalledBenchDb(BenchDb::kLargeMaps), kTrivialCxx, 1.5,
            "command on the 64 MiB mapped database vs trivial C++ program, same libraries");
}

// Shown beside the figures, without a target of its own.
void BM_CommandOnMapped64MiBVsTrivialC(benchmark::State &state) {
  const Medians m =
      RunSideBySide(state, zelt::bench::InstalledBenchDb(BenchDb::kLargeMaps), kTrivialC);
  if (m.floor_s == 0) return;
  state.counters["command_ms"] = m.product_s * 1e3;
  state.counters["trivial_c_ms"] = m.floor_s * 1e3;
  state.counters["command_per_trivial_c"] = m.product_s / m.floor_s;
}

BENCHMARK(BM_CommandOnDemoVsTrivialCxx)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(400);
BENCHMARK(BM_CommandOnMapped64MiBVsTrivialCxx)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_CommandOnMapped64MiBVsTrivialC)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
