// Restoring a 64 MiB arena dump against a plain fread of the same file into a fresh malloc
// buffer, side by side in one run. The ratio restore / fread is the figure of merit (target at
// most 2.0, aim 1.5): restoring adds the unscrambling, the CRC and the relocation to the read.
//
// The dump holds sample records (testing/arena_fixture.h) filling the arena: each record has a
// name and a payload of 16 to 1024 bytes and three pointers, so the file lists a few hundred
// thousand relocation entries. The file sits in the page cache, having just been written.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shared-storage/crc32_internal.h"
#include "shared-storage/dump_scramble.h"
#include "testing/arena_fixture.h"
#include "testing/temp_dir.h"
#include "zelt/storage.h"

namespace {

using zelt::testing::TempDir;

constexpr uint64_t kArenaSize = uint64_t{64} << 20;

struct DumpFixture {
  TempDir dir;
  std::string path;
  uint64_t file_size = 0;
  uint64_t reloc_count = 0;
};

const DumpFixture &Fixture() {
  static DumpFixture *fixture = [] {
    auto *f = new DumpFixture;
    f->path = f->dir.File("bench.rules");
    const zelt::testing::SampleLayout layout = zelt::testing::SampleLayoutFilling(kArenaSize, 16, 1024);
    zelt::testing::TwinArenas twins(kArenaSize);
    if (!twins.Build([&](void *a) { return zelt::testing::BuildSampleRecords(a, layout); }) ||
        twins.Dump(f->path) != 0) {
      std::fprintf(stderr, "cannot build the dump\n");
      std::exit(1);
    }
    f->reloc_count = zelt::testing::SamplePointerCount(layout);
    struct stat st;
    stat_wrap(f->path.c_str(), &st);
    f->file_size = static_cast<uint64_t>(st.st_size);
    // Check once that the dump restores.
    void *arena = brp_restore_dump(f->path.c_str(), ZELT_DUMP_KEY);
    if (arena == nullptr || !zelt::testing::CheckSampleRecords(arena, kArenaSize, layout).empty()) {
      std::fprintf(stderr, "the dump does not restore\n");
      std::exit(1);
    }
    std::free(arena);
    return f;
  }();
  return *fixture;
}

// The baseline: the whole file into a fresh heap buffer.
void *ReadWholeFile(const DumpFixture &f) {
  FILE *in = std::fopen(f.path.c_str(), "rb");
  if (in == nullptr) return nullptr;
  void *buf = std::malloc(f.file_size);
  if (buf != nullptr && std::fread(buf, 1, f.file_size, in) != f.file_size) {
    std::free(buf);
    buf = nullptr;
  }
  std::fclose(in);
  return buf;
}

void SetCommonCounters(benchmark::State &state, const DumpFixture &f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_size));
  state.counters["file_MiB"] = static_cast<double>(f.file_size) / (1 << 20);
  state.counters["entries"] = static_cast<double>(f.reloc_count);
}

void BM_FreadBaseline(benchmark::State &state) {
  const DumpFixture &f = Fixture();
  for (auto _ : state) {
    void *buf = ReadWholeFile(f);
    if (buf == nullptr) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
  SetCommonCounters(state, f);
}

void BM_RestoreDump(benchmark::State &state) {
  const DumpFixture &f = Fixture();
  for (auto _ : state) {
    void *arena = brp_restore_dump(f.path.c_str(), ZELT_DUMP_KEY);
    if (arena == nullptr) state.SkipWithError("restore failed");
    benchmark::DoNotOptimize(arena);
    std::free(arena);
  }
  SetCommonCounters(state, f);
}

// Both in every iteration, alternating which goes first; the ratio of the sums.
void BM_RestoreVsFread(benchmark::State &state) {
  const DumpFixture &f = Fixture();
  using Clock = std::chrono::steady_clock;
  double fread_s = 0, restore_s = 0;
  bool restore_first = false;
  for (auto _ : state) {
    auto time = [](auto &&op) {
      const auto start = Clock::now();
      op();
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    auto do_fread = [&] {
      fread_s += time([&] {
        void *buf = ReadWholeFile(f);
        benchmark::DoNotOptimize(buf);
        std::free(buf);
      });
    };
    auto do_restore = [&] {
      restore_s += time([&] {
        void *arena = brp_restore_dump(f.path.c_str(), ZELT_DUMP_KEY);
        benchmark::DoNotOptimize(arena);
        std::free(arena);
      });
    };
    if (restore_first) {
      do_restore();
      do_fread();
    } else {
      do_fread();
      do_restore();
    }
    restore_first = !restore_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fread_ms"] = fread_s / n * 1e3;
  state.counters["restore_ms"] = restore_s / n * 1e3;
  state.counters["ratio"] = restore_s / fread_s;
}

// The two passes restoring adds, on a 64 MiB buffer that stays allocated.
std::vector<uint8_t> &ComponentBuffer() {
  static std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> v(kArenaSize);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return v;
  }();
  return buf;
}

void BM_Crc32(benchmark::State &state) {
  std::vector<uint8_t> &buf = ComponentBuffer();
  for (auto _ : state) benchmark::DoNotOptimize(zelt::crc32::DumpCrc32(0, buf.data(), buf.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_Crc32Slice8(benchmark::State &state) {
  std::vector<uint8_t> &buf = ComponentBuffer();
  for (auto _ : state) benchmark::DoNotOptimize(zelt::crc32::Slice8(0, buf.data(), buf.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_Unscramble(benchmark::State &state) {
  std::vector<uint8_t> &buf = ComponentBuffer();
  for (auto _ : state) {
    zelt::dump::Unscramble(buf.data(), buf.size(), ZELT_DUMP_KEY);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

BENCHMARK(BM_FreadBaseline)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RestoreDump)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RestoreVsFread)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Slice8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unscramble)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
