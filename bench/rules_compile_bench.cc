// Compile time against source size: reading and checking a rule source (ParseRuleSource and
// CompileRuleSource, the work `zelt_rules compile` does before it writes) with a function
// dictionary of 16k keys and of four times as many. product = microseconds per key at 64k keys,
// floor = microseconds per key at 16k keys, measured in the same run. Work proportional to the
// source gives a ratio near 1, measured here at 1.8 (the larger source's tables and heap no
// longer fit the caches); the target (3) leaves room for that and is missed by work that grows
// with the square of the keys (measured at 5.9, 82 against 14 us per key, while the reader
// still searched each object for every member it added).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "rules/rule_source.h"

namespace {

std::string FunctionDictionary(int keys) {
  std::string text = R"({"format": 1, "func_dict": {)";
  for (int i = 0; i < keys; ++i) {
    text += (i == 0 ? "\"f" : ", \"f") + std::to_string(i) + R"(": {"call_code": "e"})";
  }
  return text + "}}";
}

double MicrosecondsPerKey(int keys) {
  const std::string text = FunctionDictionary(keys);
  int rounds = 0;
  double seconds = 0;
  const auto start = std::chrono::steady_clock::now();
  do {
    const zelt::rules::RuleSource source = zelt::rules::ParseRuleSource(text);
    benchmark::DoNotOptimize(zelt::rules::CompileRuleSource(source));
    ++rounds;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 0.5);
  return seconds / rounds * 1e6 / keys;
}

void BM_FunctionDictionaryKeys(benchmark::State &state) {
  for (auto _ : state) {
    const double large = MicrosecondsPerKey(65536);
    const double base = MicrosecondsPerKey(16384);
    state.counters["product_us"] = large;
    state.counters["floor_us"] = base;
    state.counters["ratio"] = large / base;
    state.counters["target"] = 3.0;
  }
  state.SetLabel("compile, function dictionary keys: us/key at 64k keys vs 16k");
}

}  // namespace

BENCHMARK(BM_FunctionDictionaryKeys)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
