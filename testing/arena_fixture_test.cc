#include "testing/arena_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "rules/legacy_db_writer.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"

namespace zelt::testing {
namespace {

TEST(TwinArenas, DefaultPlacementMakesTheLowestByteDiffer) {
  TwinArenas twins(10000);
  const auto a = reinterpret_cast<uintptr_t>(twins.first());
  const auto b = reinterpret_cast<uintptr_t>(twins.second());
  EXPECT_EQ(a % kTwinBaseAlignment, 0u);
  EXPECT_GE(b - a, 10000u);
  EXPECT_NE((b - a) % 256, 0u);
  EXPECT_EQ(brp_get_region_size(twins.first()), 10000u);
  EXPECT_EQ(brp_get_region_size(twins.second()), 10000u);
}

TEST(TwinArenas, ChosenPlacement) {
  // The distance of 0x8000 is a multiple of 256, which the default placement avoids; an explicit
  // placement is taken as given.
  TwinArenas twins(0x4000, TwinPlacement{0x100, 0x8100});
  const auto a = reinterpret_cast<uintptr_t>(twins.first());
  EXPECT_EQ(a % kTwinBaseAlignment, 0x100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(twins.second()) - a, 0x8000u);
  EXPECT_THROW(TwinArenas(0x4000, TwinPlacement{0, 0x1000}), std::invalid_argument);
}

TEST(SampleRecords, BuildAndCheck) {
  TwinArenas twins(1 << 20);
  const SampleLayout layout = SampleLayoutFilling(1 << 20, 1, 300, 4);
  EXPECT_GT(layout.count, 1000u);
  EXPECT_LE(SampleArenaBytes(layout), uint64_t{1} << 20);
  ASSERT_TRUE(twins.Build([&](void *a) { return BuildSampleRecords(a, layout); }));
  EXPECT_EQ(CheckSampleRecords(twins.first(), 1 << 20, layout), "");
  EXPECT_EQ(CheckSampleRecords(twins.second(), 1 << 20, layout), "");
  // The filling layout leaves no room for one more record.
  SampleLayout more = layout;
  ++more.count;
  TwinArenas small(1 << 20);
  // Sizes depend on seed and index, not on count, so the earlier records are the same as before
  // and only the added one lacks space.
  EXPECT_FALSE(BuildSampleRecords(small.first(), more));
  // Records built from another seed are told apart.
  SampleLayout other = layout;
  // Index and name do not involve the seed, so the mismatch has to show in a payload or its size.
  other.seed = 5;
  EXPECT_NE(CheckSampleRecords(twins.first(), 1 << 20, other), "");
}

TEST(ProcessInspection, SeesOpenAndMappedFiles) {
  TempDir dir;
  const std::string path = dir.File("f");
  rules::WriteFile(path, std::string(8192, 'x'));
  EXPECT_FALSE(ProcessHasOpen(path));
  EXPECT_FALSE(ProcessHasMapped(path));
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ProcessHasOpen(path));
  // At an address nothing else of the process maps, so that the range is still empty when the
  // test looks again after the unmapping.
  void *hint = reinterpret_cast<void *>(QuietAddressRange(8192));
  void *m = mmap(hint, 8192, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
  ASSERT_EQ(m, hint);
  close(fd);
  EXPECT_FALSE(ProcessHasOpen(path));
  EXPECT_TRUE(ProcessHasMapped(path));
  const auto at = reinterpret_cast<uintptr_t>(m);
  EXPECT_TRUE(ProcessHasMappingIn(at + 4096, 1));
  munmap(m, 8192);
  EXPECT_FALSE(ProcessHasMapped(path));
  EXPECT_FALSE(ProcessHasMappingIn(at, 8192));
}

TEST(ProcessInspection, PeakVirtualSizeGrowsWithAMapping) {
  const uint64_t before = PeakVirtualBytes();
  EXPECT_GT(before, 0u);
  const size_t len = size_t{1} << 30;
  void *m = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  // The peak may already lie above the current size, and the new mapping first fills that gap.
  // Half of the 1 GiB allows for a gap of up to 512 MiB.
  EXPECT_GE(PeakVirtualBytes(), before + len / 2);
  munmap(m, len);
}

TEST(DumpImages, SerializeAndParse) {
  rules::DumpImage image = MakeDumpImage("some arena bytes", {{0, 3}, {5, 1}});
  std::string bytes = rules::SerializeDumpImage(image);
  // The 21 bytes come before two 16-byte entries and the 16 characters of data.
  EXPECT_EQ(bytes.size(), 21u + 32u + 16u);
  rules::DumpImage back;
  ASSERT_TRUE(rules::ParseDumpImage(bytes, &back));
  EXPECT_EQ(back.crc, image.crc);
  EXPECT_EQ(back.reloc_count, 2u);
  EXPECT_EQ(back.entries[1].pos, 5u);
  EXPECT_EQ(PlainData(back), "some arena bytes");
  // 20 bytes is one short of the 21 that precede the entries.
  EXPECT_FALSE(rules::ParseDumpImage(bytes.substr(0, 20), &back));
}

}  // namespace
}  // namespace zelt::testing
