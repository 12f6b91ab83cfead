// Loading and releasing a rules whitelist whose names all share their first 16 bytes (paths
// under one directory, which the map hashes alike), at 1k, 10k and 50k entries, each against
// its floor measured in the same iterations:
//
//   load     zelt_read_whitelist_from_file2 into an empty map, against reading the same file
//            into a kept buffer and walking its entries without building anything
//            (target 3.0);
//   release  zelt_free_rules_whitelist of the loaded map, against one plain walk of that map
//            with map_next_ and map_value_ (target 2.0); the map is walked once untimed first,
//            so that both start from the same warm caches.
//
// Both halves of a figure run back to back in every iteration, alternating which goes first
// (load), and the ratio is that of their sums. The lookups of a script's list are timed on
// their own, in ns: in a short list, and in the long lists (one chain of every name).
//
// The files are version 4 files written by rules/whitelist_writer.h into a temporary
// directory; they sit in the page cache, having just been written.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rules/whitelist_writer.h"
#include "testing/temp_dir.h"
#include "zelt/containers.h"
#include "zelt/settings.h"
#include "zelt/whitelist.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelt::rules::WhitelistEntry;

// "/var/www/vhosts/" is 16 bytes: every name below hashes alike.
std::string ScriptName(int64_t i) {
  return "/var/www/vhosts/site" + std::to_string(i % 97) + ".example/httpdocs/app/file" +
         std::to_string(i) + ".php";
}

struct WhitelistFile {
  std::string path;
  uint64_t size = 0;
  std::vector<std::string> names;
};

zelt::testing::TempDir &Dir() {
  static auto *dir = new zelt::testing::TempDir;
  return *dir;
}

// A version 4 file of `entries` lists of 1 to 4 identifiers under distinct names.
const WhitelistFile &File(int64_t entries) {
  static std::map<int64_t, WhitelistFile> files;
  auto found = files.find(entries);
  if (found != files.end()) return found->second;
  WhitelistFile &f = files[entries];
  f.path = Dir().File("wl" + std::to_string(entries));
  std::vector<WhitelistEntry> lists;
  for (int64_t i = 0; i < entries; ++i) {
    WhitelistEntry e{ScriptName(i), {}};
    for (int64_t k = 0; k <= i % 4; ++k) e.ids.push_back(static_cast<uint32_t>(1000 + i * 7 + k));
    f.names.push_back(e.name);
    lists.push_back(std::move(e));
  }
  const std::string bytes = zelt::rules::WhitelistV4File(lists);
  zelt::rules::WriteWhitelistFile(f.path, bytes);
  f.size = bytes.size();
  return f;
}

// The floor of a load: the same open, stat and read into a buffer that is kept from one call
// to the next (as the whitelist buffer is), then every entry's fields found and its name's NUL
// checked, as the load's walk does before it builds anything.
uint64_t ReadAndWalk(const WhitelistFile &f) {
  static std::vector<unsigned char> buffer;
  FILE *in = std::fopen(f.path.c_str(), "rb");
  if (in == nullptr) return 0;
  struct stat st;
  if (stat(f.path.c_str(), &st) != 0) {
    std::fclose(in);
    return 0;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (buffer.size() < size) buffer.resize(size);
  const size_t got = std::fread(buffer.data(), 1, size, in);
  std::fclose(in);
  const unsigned char *b = buffer.data();
  uint64_t sum = 0;
  uint64_t offset = 4;
  while (offset + 2 < got) {
    uint16_t name_len;
    std::memcpy(&name_len, b + offset, 2);
    const uint64_t count_at = offset + 2 + name_len;
    if (count_at + 1 >= got) break;
    const uint64_t end = count_at + 1 + 4 * uint64_t{b[count_at]};
    if (end > got) break;
    if (std::memchr(b + offset + 2, '\0', name_len) == nullptr) break;
    for (uint64_t at = count_at + 1; at < end; at += 4) {
      uint32_t id;
      std::memcpy(&id, b + at, 4);
      sum += id;
    }
    offset = end;
  }
  return sum;
}

template <typename Op>
double Seconds(Op &&op) {
  const auto start = Clock::now();
  op();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void SetFigure(benchmark::State &state, const std::string &label, double product_s,
               double floor_s, double target) {
  const double n = static_cast<double>(state.iterations());
  state.SetLabel(label);
  state.counters["product_ms"] = product_s / n * 1e3;
  state.counters["floor_ms"] = floor_s / n * 1e3;
  state.counters["ratio"] = product_s / floor_s;
  state.counters["target"] = target;
}

void BM_WhitelistLoad(benchmark::State &state) {
  const WhitelistFile &f = File(state.range(0));
  typed_map map{};
  double load_s = 0, floor_s = 0;
  bool load_first = false;
  for (auto _ : state) {
    auto load = [&] {
      const double s = Seconds([&] { zelt_read_whitelist_from_file2(&map, f.path.c_str(), -1); });
      load_s += s;
      if (map.head.entry_count != f.names.size()) state.SkipWithError("entries missing");
      zelt_free_rules_whitelist(&map);
      return s;
    };
    auto walk = [&] {
      const double s = Seconds([&] { benchmark::DoNotOptimize(ReadAndWalk(f)); });
      floor_s += s;
      return s;
    };
    const double s = load_first ? load() + walk() : walk() + load();
    state.SetIterationTime(s);
    load_first = !load_first;
  }
  zelt_free_wl_buffer();
  SetFigure(state,
            "whitelist load, " + std::to_string(state.range(0)) + " names sharing 16 bytes",
            load_s, floor_s, 3.0);
  state.counters["file_KiB"] = static_cast<double>(f.size) / 1024;
}

uint64_t WalkMap(typed_map *map) {
  uint64_t sum = 0;
  map_cursor cursor = map_iter_();
  while (const char *key = map_next_(&map->head, &cursor)) {
    sum += static_cast<unsigned char>(key[0]) + reinterpret_cast<uintptr_t>(map_value_(&cursor));
  }
  return sum;
}

void BM_WhitelistRelease(benchmark::State &state) {
  const WhitelistFile &f = File(state.range(0));
  typed_map map{};
  double release_s = 0, walk_s = 0;
  for (auto _ : state) {
    zelt_read_whitelist_from_file2(&map, f.path.c_str(), -1);
    if (map.head.entry_count != f.names.size()) state.SkipWithError("entries missing");
    benchmark::DoNotOptimize(WalkMap(&map));
    const double walk = Seconds([&] { benchmark::DoNotOptimize(WalkMap(&map)); });
    const double release = Seconds([&] { zelt_free_rules_whitelist(&map); });
    walk_s += walk;
    release_s += release;
    state.SetIterationTime(walk + release);
  }
  zelt_free_wl_buffer();
  SetFigure(state,
            "whitelist release, " + std::to_string(state.range(0)) + " names sharing 16 bytes",
            release_s, walk_s, 2.0);
}

// One lookup of a script's list, cycling over the names of a loaded file of range(0) entries:
// the map lookup alone, and zelt_set_cur_php_fname (name correction and lookup).
void LookupBench(benchmark::State &state, bool set_script) {
  const WhitelistFile &f = File(state.range(0));
  typed_map map{};
  zelt_read_whitelist_from_file2(&map, f.path.c_str(), -1);
  size_t i = 0;
  for (auto _ : state) {
    const char *name = f.names[i].c_str();
    if (set_script) {
      zelt_set_cur_php_fname(name, &map, 1);
    } else {
      benchmark::DoNotOptimize(typed_map_get(&map, name));
    }
    if (++i == f.names.size()) i = 0;
  }
  zelt_set_cur_php_fname(nullptr, nullptr, 1);
  zelt_free_rules_whitelist(&map);
  zelt_free_wl_buffer();
}

void BM_WhitelistMapLookup(benchmark::State &state) { LookupBench(state, false); }
void BM_WhitelistSetScript(benchmark::State &state) { LookupBench(state, true); }

BENCHMARK(BM_WhitelistLoad)->Arg(1000)->Arg(10000)->Arg(50000)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_WhitelistRelease)->Arg(1000)->Arg(10000)->Arg(50000)->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(0.5);
// 8 entries: a short list; 1000 and 50000: every name in one chain.
BENCHMARK(BM_WhitelistMapLookup)->Arg(8)->Arg(1000)->Arg(50000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_WhitelistSetScript)->Arg(8)->Arg(1000)->Arg(50000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
