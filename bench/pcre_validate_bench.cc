// The bytecode check every pattern read from a file passes (CheckPcreBytecode, inside
// CompiledPatternFits) against floors measured in the same run on the same patterns: a plain
// read of every byte of each pattern, the header-only check of before (pcre_fullinfo), and one
// pcre_exec of each pattern on a short subject. The figures of merit are the check's time per
// pattern (counter per_pattern, in seconds; a load runs it for up to ~110k stored patterns)
// and its ratio to the plain read (linear work with a small constant).
//
// Two sets: argument 0 is rule-like patterns (anchored flows and paths, a few alternatives,
// classes and repeats, 60-200 bytes compiled), argument 1 the test corpus, which holds every
// opcode family.
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rules/compiled_pcre.h"
#include "testing/pcre_corpus.h"
#include "util/compiled_pattern.h"
#include "util/pcre_bytecode.h"

namespace {

using Patterns = std::vector<std::vector<unsigned char>>;

Patterns RuleLikePatterns() {
  Patterns out;
  const char *codes = "ekfsuxmio";
  for (int i = 0; i < 1000; ++i) {
    const char a = codes[i % 9];
    const char b = codes[(i / 9) % 9];
    std::string regex;
    switch (i % 4) {
      case 0:
        regex = std::string("^(?:") + a + "\\|)+(?:" + b + "\\|)?f\\|";
        break;
      case 1:
        regex = "^/var/www/[^/]+/uploads" + std::to_string(i) + "/.*\\.ph(p[3-7]?|tml)$";
        break;
      case 2:
        regex = std::string("^(") + a + "|" + b + ")\\|(?:[a-z]\\|){0,3}" + a + "\\|";
        break;
      default:
        regex = "(?i)^(?:eval|assert|system" + std::to_string(i) + ")\\s*\\(\\s*\\$_(GET|POST)";
        break;
    }
    out.push_back(zelt::rules::CompilePcre(regex, PCRE_ANCHORED));
  }
  return out;
}

Patterns CorpusPatterns() {
  Patterns out;
  for (const auto &entry : zelt::testing::PcreCorpus()) {
    out.push_back(zelt::rules::CompilePcre(entry.regex, entry.options));
  }
  return out;
}

const Patterns &Set(int which) {
  static const Patterns *rules = new Patterns(RuleLikePatterns());
  static const Patterns *corpus = new Patterns(CorpusPatterns());
  const Patterns &set = which == 0 ? *rules : *corpus;
  for (const auto &p : set) {
    if (!zelt::CompiledPatternFits(p.data(), p.size())) {
      std::fprintf(stderr, "a compiled pattern is refused\n");
      std::exit(1);
    }
  }
  return set;
}

uint64_t TotalBytes(const Patterns &set) {
  uint64_t n = 0;
  for (const auto &p : set) n += p.size();
  return n;
}

void Report(benchmark::State &state, const Patterns &set) {
  const double patterns = static_cast<double>(set.size()) * static_cast<double>(state.iterations());
  state.counters["per_pattern"] =
      benchmark::Counter(patterns, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_pattern"] =
      static_cast<double>(TotalBytes(set)) / static_cast<double>(set.size());
  state.SetBytesProcessed(static_cast<int64_t>(TotalBytes(set)) * state.iterations());
}

// The sum of every byte of every pattern. Its loop runs at one or two cycles a byte depending
// on where it falls in the fetch blocks, so the function starts on a 64-byte boundary: the
// floor then stays where it is when other code of the binary changes.
__attribute__((noinline, aligned(64))) uint64_t SumOfBytes(const Patterns &set) {
  uint64_t sum = 0;
  for (const auto &p : set) {
    const unsigned char *b = p.data();
    for (size_t i = 0; i < p.size(); ++i) sum += b[i];
  }
  return sum;
}

// Floor: every byte of every pattern read once.
void BM_PlainRead(benchmark::State &state) {
  const Patterns &set = Set(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SumOfBytes(set));
  Report(state, set);
}

// Floor: the header-only check (the pattern's recorded size through pcre_fullinfo).
void BM_HeaderOnly(benchmark::State &state) {
  const Patterns &set = Set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto &p : set) {
      size_t size = 0;
      benchmark::DoNotOptimize(
          pcre_fullinfo(reinterpret_cast<const pcre *>(p.data()), nullptr, PCRE_INFO_SIZE, &size));
    }
  }
  Report(state, set);
}

void BM_CheckBytecode(benchmark::State &state) {
  const Patterns &set = Set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto &p : set) benchmark::DoNotOptimize(zelt::CheckPcreBytecode(p.data(), p.size()));
  }
  Report(state, set);
}

void BM_CompiledPatternFits(benchmark::State &state) {
  const Patterns &set = Set(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto &p : set) benchmark::DoNotOptimize(zelt::CompiledPatternFits(p.data(), p.size()));
  }
  Report(state, set);
}

// For scale: one limited match of each pattern on a short flow.
void BM_OneMatch(benchmark::State &state) {
  const Patterns &set = Set(static_cast<int>(state.range(0)));
  const char subject[] = "e|k|f|s|";
  for (auto _ : state) {
    for (const auto &p : set) {
      benchmark::DoNotOptimize(zelt::LimitedPatternMatches(p.data(), nullptr, subject,
                                                           sizeof subject - 1, PCRE_ANCHORED));
    }
  }
  Report(state, set);
}

}  // namespace

BENCHMARK(BM_PlainRead)->Arg(0)->Arg(1);
BENCHMARK(BM_HeaderOnly)->Arg(0)->Arg(1);
BENCHMARK(BM_CheckBytecode)->Arg(0)->Arg(1);
BENCHMARK(BM_CompiledPatternFits)->Arg(0)->Arg(1);
BENCHMARK(BM_OneMatch)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
