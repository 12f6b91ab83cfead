// Corruption test: a small real database of each kind, damaged one byte at a time (each byte
// xor-ed with a few bit patterns) and cut at every length, each damaged file loaded and checked
// by the drivers the fuzz targets use (fuzz/load_and_check.h). Every damaged file must be
// refused, or loaded and checked without a fault (the sanitizers judge) and without a hang (a
// watchdog ends the process when one case runs too long). Where the format promises a refusal
// (a cut header, a checksum over the arena, a mapping longer than its file) the test asserts it.
//
// Large files are sampled: every byte of every header and record is damaged, bytes inside
// scanner images (which the scanning library validates by checksum) and inside arena data that
// a checksum covers only at a stride.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/load_and_check.h"
#include "fuzz/sample_databases.h"
#include "testing/library_state.h"
#include "zelt/storage.h"

namespace zelt::fuzz {
namespace {

// ---- watchdog ---------------------------------------------------------------------------------

// One case may take this long; a case that does not finish is a hang.
constexpr unsigned kCaseSeconds = 20;

char current_case[128];

void OnHang(int) {
  static const char kPrefix[] = "corruption test: hang in case ";
  (void)!write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  (void)!write(STDERR_FILENO, current_case, strnlen(current_case, sizeof current_case));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(3);
}

// ---- damage -----------------------------------------------------------------------------------

constexpr uint8_t kPatterns[] = {0xFF, 0x01, 0x80};

// Positions to damage: every position below `dense_end` and in each of `dense`, and every
// `stride`-th position elsewhere.
struct Positions {
  uint64_t dense_end = 0;
  std::vector<std::pair<uint64_t, uint64_t>> dense;  // [begin, end)
  uint64_t stride = 1;

  bool Covers(uint64_t at) const {
    if (at < dense_end || at % stride == 0) return true;
    for (const auto &[begin, end] : dense) {
      if (at >= begin && at < end) return true;
    }
    return false;
  }
};

struct Tally {
  uint64_t cases = 0;
  uint64_t accepted = 0;
};

// Runs every damaged and cut version of `original` through `load` (true: accepted), each under
// the watchdog. `expect_refused(damaged, at)` says which damaged versions must be refused (at is
// the damaged position, or the cut length for a cut file with damaged false).
Tally RunDamaged(const std::string &original, const Positions &positions,
                 const Positions &cuts, const std::function<bool(const std::string &)> &load,
                 const std::function<bool(bool, uint64_t)> &expect_refused) {
  signal(SIGALRM, OnHang);
  Tally tally;
  auto run = [&](const std::string &file, bool damaged, uint64_t at) {
    alarm(kCaseSeconds);
    const bool accepted = load(file);
    alarm(0);
    ++tally.cases;
    if (accepted) ++tally.accepted;
    if (expect_refused(damaged, at)) {
      EXPECT_FALSE(accepted) << current_case;
    }
  };
  for (uint64_t at = 0; at < original.size(); ++at) {
    if (!positions.Covers(at)) continue;
    for (uint8_t pattern : kPatterns) {
      std::snprintf(current_case, sizeof current_case, "byte %llu xor 0x%02x",
                    static_cast<unsigned long long>(at), pattern);
      std::string file = original;
      file[at] = static_cast<char>(file[at] ^ pattern);
      run(file, true, at);
    }
  }
  for (uint64_t length = 0; length < original.size(); ++length) {
    if (!cuts.Covers(length)) continue;
    std::snprintf(current_case, sizeof current_case, "cut at %llu",
                  static_cast<unsigned long long>(length));
    run(original.substr(0, length), false, length);
  }
  return tally;
}

class CorruptionTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibraryState(); }
  void TearDown() override { ResetLibraryState(); }

  static void Report(const char *kind, const std::string &file, const Tally &tally,
                     std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("%s: %zu bytes, %llu damaged files, %llu accepted, %lld ms\n", kind, file.size(),
                static_cast<unsigned long long>(tally.cases),
                static_cast<unsigned long long>(tally.accepted), static_cast<long long>(ms));
  }

  static LegacyFiles DemoDatabase() {
    for (LegacyFiles &files : SampleLegacyFiles(ZELT_SOURCE_DIR)) {
      if (files.name == "sample") return files;
    }
    ADD_FAILURE() << "no demo database";
    return {};
  }
};

// ---- the kinds ----------------------------------------------------------------------------------

TEST_F(CorruptionTest, ArenaDump) {
  const std::string dump = DemoDatabase().rules;
  ASSERT_TRUE(LoadAndCheckArenaDump(dump));
  // The header and the relocation entries are read as they are; the arena bytes after them are
  // covered by the checksum, so a damaged one must be refused.
  uint64_t reloc_count = 0;
  std::memcpy(&reloc_count, dump.data() + offsetof(dump_header, reloc_count), sizeof reloc_count);
  const uint64_t data_offset = BRP_DUMP_HEADER_SIZE + reloc_count * BRP_RELOCATION_ENTRY_SIZE;
  Positions positions;
  positions.dense_end = data_offset;
  positions.stride = 3;
  Positions cuts;
  cuts.dense_end = data_offset + 64;
  cuts.stride = 7;

  const auto start = std::chrono::steady_clock::now();
  const Tally tally = RunDamaged(
      dump, positions, cuts, [](const std::string &f) { return LoadAndCheckArenaDump(f); },
      [&](bool damaged, uint64_t at) {
        return damaged ? at >= data_offset : at < BRP_DUMP_HEADER_SIZE;
      });
  Report("arena dump", dump, tally, start);
}

TEST_F(CorruptionTest, MappedDump) {
  ASSERT_TRUE(MappedDumpAddressIsFree());
  const std::string body = MappedBodyFromDump(DemoDatabase().rules);
  const std::string file = MappedDumpHeader(body.size()) + body;
  ASSERT_TRUE(LoadAndCheckMappedDump(file));
  Positions positions;
  positions.dense_end = BRP_MMAP_DUMP_HEADER_SIZE + BRP_ARENA_HEADER_SIZE + 256;
  positions.stride = 5;
  Positions cuts;
  cuts.dense_end = BRP_MMAP_DUMP_HEADER_SIZE + 64;
  cuts.stride = 11;

  const auto start = std::chrono::steady_clock::now();
  // A file shorter than its header and arena is refused before it is mapped.
  const Tally tally = RunDamaged(
      file, positions, cuts, [](const std::string &f) { return LoadAndCheckMappedDump(f); },
      [](bool damaged, uint64_t) { return !damaged; });
  Report("mapped dump", file, tally, start);
}

TEST_F(CorruptionTest, CombinedDatabase) {
  const rules::CombinedImage image = SampleCombinedImage();
  ASSERT_TRUE(LoadAndCheckCombined(image.bytes));
  // Every byte outside the scanner images; inside them (validated by their checksum when the
  // scratch is prepared) every 16th.
  Positions positions;
  positions.stride = 16;
  uint64_t previous_end = 0;
  std::vector<std::pair<uint64_t, uint64_t>> scanners;
  for (const auto &[name, offset] : image.scanners) {
    scanners.emplace_back(offset, offset + image.scanner_sizes.at(name));
  }
  std::sort(scanners.begin(), scanners.end());
  for (const auto &[begin, end] : scanners) {
    if (begin > previous_end) positions.dense.emplace_back(previous_end, begin);
    previous_end = std::max(previous_end, end);
  }
  positions.dense.emplace_back(previous_end, image.bytes.size());
  Positions cuts = positions;

  const auto start = std::chrono::steady_clock::now();
  // A file cut inside its header is refused.
  const Tally tally = RunDamaged(
      image.bytes, positions, cuts, [](const std::string &f) { return LoadAndCheckCombined(f); },
      [](bool damaged, uint64_t at) { return !damaged && at < 96; });
  Report("combined database", image.bytes, tally, start);
}

TEST_F(CorruptionTest, WhitelistV4) {
  const std::string file = SampleWhitelistV4();
  const uint64_t lists = LoadAndCheckWhitelist(file);
  ASSERT_EQ(lists, 3u);  // the global list is not in the map
  Positions every;
  every.dense_end = file.size();

  const auto start = std::chrono::steady_clock::now();
  uint64_t most_after_cut = 0;
  const Tally tally = RunDamaged(
      file, every, every,
      [&](const std::string &f) {
        const uint64_t n = LoadAndCheckWhitelist(f);
        if (f.size() < file.size()) most_after_cut = std::max(most_after_cut, n);
        return n > 0;
      },
      [](bool damaged, uint64_t at) { return !damaged && at < 4; });
  // A cut file keeps at most the lists in front of the cut.
  EXPECT_LE(most_after_cut, lists);
  Report("whitelist v4", file, tally, start);
}

}  // namespace
}  // namespace zelt::fuzz
