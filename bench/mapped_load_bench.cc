// Loading the mapped form of a large legacy database, against loading its arena dump, and what
// a mapped database costs the processes that hold it. Three figures, each measured beside its
// floor in one run:
//  - mapped load / dump-form load of the database of 110k stored patterns (target at most
//    0.3): a mapping costs one mmap and the load-time walk, a dump a read of every byte;
//  - the bytes of the mapping that loading wrote (Private_Dirty of the mapping in
//    /proc/self/smaps) against the mapping's size (target 0: a database in host byte order is
//    only read, so every process shares the page cache's pages);
//  - the PSS of each of 32 forked processes that load the database and hold it, against the
//    PSS of each of 32 that hold nothing (target: at most 5 MiB each, given as a ratio to the
//    floor measured in the same run).
// The database is kFalsePositives of bench_databases.h: 10,000 rules, each with a flow pattern
// and 10 false-positive entries with a pattern each (about 69 MiB).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_databases.h"
#include "zelt/loader.h"
#include "zelt/settings.h"
#include "zelt/storage.h"

namespace {

using zelt::bench::BenchDb;

constexpr int kProcesses = 32;
constexpr double kPssAllowedMiB = 5.0;

const std::string &Installed() {
  static const std::string dir = zelt::bench::InstalledBenchDb(BenchDb::kFalsePositives);
  return dir;
}

// Loads the database installed under dir; true when it loaded.
bool LoadFrom(const std::string &dir) {
  zelt_set_opts_base_dir(dir.c_str());
  return zelt_make_global_copy(nullptr) == 0;
}

double Seconds(auto &&op) {
  const auto start = std::chrono::steady_clock::now();
  op();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The mapping a ".rulesdump" records: [start, start + size).
struct MappedRange {
  uint64_t start = 0;
  uint64_t size = 0;
};

MappedRange MappedRangeOf(const std::string &dir) {
  mmapdumpfile header{};
  std::ifstream in(dir + "/.rulesdump", std::ios::binary);
  in.read(reinterpret_cast<char *>(&header), sizeof header);
  return {header.mmap_ptr, header.header_size + header.data_size};
}

// Sums a "Name:  N kB" field of an smaps-style file over the mappings that overlap
// [start, end) (all of them when end is 0), in KiB.
double SmapsKiB(const std::string &path, const char *field, uint64_t start, uint64_t end) {
  std::ifstream smaps(path);
  std::string line;
  bool inside = end == 0;
  double kib = 0;
  const size_t field_len = std::strlen(field);
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    if (end != 0 && std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 &&
        line.find(':') > line.find(' ')) {
      inside = from < end && to > start;
    } else if (inside && line.compare(0, field_len, field) == 0 && line[field_len] == ':') {
      kib += std::stod(line.substr(field_len + 1));
    }
  }
  return kib;
}

void BM_MappedVsDumpLoad(benchmark::State &state) {
  const std::string &dir = Installed();
  const std::string dump_dir = zelt::bench::DumpOnlyDir(dir);
  double mapped_s = 0, dump_s = 0;
  bool mapped_first = false;
  for (auto _ : state) {
    const auto mapped = [&] {
      mapped_s += Seconds([&] {
        if (!LoadFrom(dir)) state.SkipWithError("the mapped form does not load");
      });
      zelt_free_global_copy();
    };
    const auto dump = [&] {
      dump_s += Seconds([&] {
        if (!LoadFrom(dump_dir)) state.SkipWithError("the dump does not load");
      });
      zelt_free_global_copy();
    };
    if (mapped_first) {
      mapped();
      dump();
    } else {
      dump();
      mapped();
    }
    mapped_first = !mapped_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["product_ms"] = mapped_s / n * 1e3;
  state.counters["floor_ms"] = dump_s / n * 1e3;
  state.counters["ratio"] = mapped_s / dump_s;
  state.counters["target"] = 0.3;
  state.SetLabel("mapped load vs dump-form load, 110k patterns (69 MiB)");
}

void BM_PrivateDirtyAfterLoad(benchmark::State &state) {
  const std::string &dir = Installed();
  const MappedRange range = MappedRangeOf(dir);
  double dirty_kib = 0;
  for (auto _ : state) {
    if (!LoadFrom(dir)) state.SkipWithError("the mapped form does not load");
    dirty_kib = SmapsKiB("/proc/self/smaps", "Private_Dirty", range.start, range.start + range.size);
    zelt_free_global_copy();
  }
  const double size_kib = static_cast<double>(range.size) / 1024;
  state.counters["product_kib"] = dirty_kib;
  state.counters["floor_kib"] = size_kib;
  state.counters["ratio"] = dirty_kib / size_kib;
  state.counters["target"] = 0.0;
  state.SetLabel("private-dirty KiB of the 69 MiB mapping after load vs its size");
}

// Forks kProcesses children that load the database (when `load`) and then wait until the
// parent closes their pipe; returns the mean of their PSS in MiB, read while all are holding.
double MeanPssOfChildren(const std::string &dir, bool load) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(release[1]);
      const char ok = (!load || LoadFrom(dir)) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      char byte;
      while (read(release[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  close(ready[1]);
  close(release[0]);
  bool all_loaded = true;
  for (size_t i = 0; i < children.size(); ++i) {
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') all_loaded = false;
  }
  double total_kib = 0;
  for (pid_t pid : children) {
    total_kib += SmapsKiB("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss", 0, 0);
  }
  close(release[1]);
  close(ready[0]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  if (!all_loaded || children.size() != kProcesses) return -1;
  return total_kib / kProcesses / 1024;
}

void BM_PssOf32Processes(benchmark::State &state) {
  const std::string &dir = Installed();
  double held = 0, bare = 0;
  for (auto _ : state) {
    bare = MeanPssOfChildren(dir, false);
    held = MeanPssOfChildren(dir, true);
    if (held < 0 || bare < 0) state.SkipWithError("a child failed");
  }
  state.counters["product_mib"] = held;
  state.counters["floor_mib"] = bare;
  state.counters["ratio"] = held / bare;
  state.counters["target"] = kPssAllowedMiB / bare;
  state.SetLabel("PSS MiB per process, 32 holding the 69 MiB mapping vs 32 holding nothing");
}

BENCHMARK(BM_MappedVsDumpLoad)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PrivateDirtyAfterLoad)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PssOf32Processes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
