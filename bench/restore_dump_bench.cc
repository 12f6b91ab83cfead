// Restoring a 64 MiB arena dump against a plain fread of the same file, side by side in one run,
// in two figures: against a read into a fresh malloc buffer (target at most 2.0, aim 1.5:
// restoring adds the unscrambling, the CRC and the relocation to the read), and against a read
// into a buffer whose pages are already present (target at most 1.3): the floor of any restore,
// which must bring a fresh buffer's pages in as well. The ways of allocating the buffer the
// restore could use are measured beside them (BM_ReadInto).
//
// The dump holds sample records (testing/arena_fixture.h) filling the arena: each record has a
// name and a payload of 16 to 1024 bytes and three pointers, so the file lists a few hundred
// thousand relocation entries. The file sits in the page cache, having just been written.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// The whole file into buf, in pieces of the restore's size.
bool ReadInto(const DumpFixture &f, void *buf) {
  FILE *in = std::fopen(f.path.c_str(), "rb");
  if (in == nullptr) return false;
  constexpr size_t kPiece = 256 * 1024;
  uint64_t at = 0;
  while (at < f.file_size) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, f.file_size - at));
    const size_t got = std::fread(static_cast<char *>(buf) + at, 1, piece, in);
    if (got == 0) break;
    at += got;
  }
  std::fclose(in);
  return at == f.file_size;
}

// A buffer of the file's size whose pages are present: written once when first asked for.
void *PresentBuffer(const DumpFixture &f) {
  static void *buf = [&] {
    void *p = std::malloc(f.file_size);
    if (p != nullptr) std::memset(p, 1, f.file_size);
    return p;
  }();
  return buf;
}

double Seconds(const std::function<void()> &op) {
  const auto start = std::chrono::steady_clock::now();
  op();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  state.counters["product_ms"] = restore_s / n * 1e3;
  state.counters["floor_ms"] = fread_s / n * 1e3;
  state.counters["ratio"] = restore_s / fread_s;
  state.counters["target"] = 2.0;
  state.SetLabel("restore 64 MiB dump vs fread into fresh malloc");
}

// The restore against the same read into pages already present, alternating which goes first.
void BM_RestoreVsPresentRead(benchmark::State &state) {
  const DumpFixture &f = Fixture();
  void *present = PresentBuffer(f);
  if (present == nullptr) {
    state.SkipWithError("no buffer");
    return;
  }
  double read_s = 0, restore_s = 0;
  bool restore_first = false;
  for (auto _ : state) {
    const auto do_read = [&] {
      read_s += Seconds([&] { benchmark::DoNotOptimize(ReadInto(f, present)); });
    };
    const auto do_restore = [&] {
      restore_s += Seconds([&] {
        void *arena = brp_restore_dump(f.path.c_str(), ZELT_DUMP_KEY);
        benchmark::DoNotOptimize(arena);
        std::free(arena);
      });
    };
    if (restore_first) {
      do_restore();
      do_read();
    } else {
      do_read();
      do_restore();
    }
    restore_first = !restore_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["product_ms"] = restore_s / n * 1e3;
  state.counters["floor_ms"] = read_s / n * 1e3;
  state.counters["ratio"] = restore_s / read_s;
  state.counters["target"] = 1.3;
  state.SetLabel("restore 64 MiB dump vs read into present pages");
}

// The read alone into the buffers a restore could use: 0 a fresh malloc buffer, 1 the same
// with MADV_POPULATE_WRITE first, 2 aligned to 2 MiB with MADV_HUGEPAGE, 3 pages already
// present.
void BM_ReadInto(benchmark::State &state) {
  const DumpFixture &f = Fixture();
  constexpr uint64_t kHuge = uint64_t{2} << 20;
  const uint64_t rounded = (f.file_size + kHuge - 1) & ~(kHuge - 1);
  const int64_t way = state.range(0);
  for (auto _ : state) {
    void *buf = nullptr;
    switch (way) {
      case 0:
        buf = std::malloc(f.file_size);
        break;
      case 1: {
        buf = std::malloc(f.file_size + 4096);
        const uintptr_t page = (reinterpret_cast<uintptr_t>(buf) + 4095) & ~uintptr_t{4095};
#ifdef MADV_POPULATE_WRITE
        (void)madvise(reinterpret_cast<void *>(page), f.file_size, MADV_POPULATE_WRITE);
#else
        (void)page;
#endif
        break;
      }
      case 2:
        if (posix_memalign(&buf, kHuge, rounded) == 0) (void)madvise(buf, rounded, MADV_HUGEPAGE);
        break;
      default:
        buf = PresentBuffer(f);
        break;
    }
    if (buf == nullptr || !ReadInto(f, buf)) state.SkipWithError("read failed");
    if (way != 3) std::free(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_size));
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
BENCHMARK(BM_RestoreVsPresentRead)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ReadInto)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32Slice8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unscramble)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
