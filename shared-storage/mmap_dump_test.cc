#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/arena_fixture.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/storage.h"

extern char **environ;

namespace zelt::testing {
namespace {

constexpr uint64_t kArenaSize = 48 * 1024;
const SampleLayout kLayout{150, 1, 200, 5};

// A converted mapped dump of sample records.
struct Mapped {
  std::string dump_path;
  std::string path;
};

Mapped MakeMapped(const TempDir &dir, const std::string &name = "a.rulesdump") {
  Mapped m{dir.File("a.rules"), dir.File(name)};
  TwinArenas twins(kArenaSize);
  EXPECT_TRUE(twins.Build([](void *a) { return BuildSampleRecords(a, kLayout); }));
  EXPECT_EQ(twins.Dump(m.dump_path), 0);
  EXPECT_EQ(brp_create_mmap_dump(m.dump_path.c_str(), m.path.c_str()), 0);
  return m;
}

mmapdumpfile ReadHeader(const std::string &path) {
  const std::string bytes = ReadFile(path);
  mmapdumpfile h{};
  EXPECT_GE(bytes.size(), sizeof h);
  std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
  return h;
}

void Patch(const std::string &path, size_t offset, const void *bytes, size_t n) {
  std::string file = ReadFile(path);
  if (file.size() < offset + n) file.resize(offset + n);
  std::memcpy(file.data() + offset, bytes, n);
  WriteFile(path, file);
}
void Patch64(const std::string &path, size_t offset, uint64_t v) { Patch(path, offset, &v, 8); }
void Patch32(const std::string &path, size_t offset, uint32_t v) { Patch(path, offset, &v, 4); }

// The loader refuses the file and holds neither a mapping of it nor a descriptor.
void ExpectRefused(const std::string &path) {
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(path.c_str(), &release);
  EXPECT_EQ(arena, nullptr);
  EXPECT_EQ(release, nullptr);
  EXPECT_FALSE(ProcessHasMapped(path));
  EXPECT_FALSE(ProcessHasOpen(path));
  if (arena != nullptr) release(arena);
}

TEST(MmapDump, ConvertsAndLoadsAtTheRecordedAddress) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const mmapdumpfile h = ReadHeader(m.path);
  EXPECT_EQ(h.tag, 28u);
  EXPECT_EQ(h.reserved, 0u);  // not written: zero in a new file
  EXPECT_NE(h.mmap_ptr, 0u);
  EXPECT_EQ(h.mmap_ptr % 4096, 0u);
  EXPECT_EQ(h.header_size, 32u);
  EXPECT_EQ(h.data_size, kArenaSize);
  EXPECT_EQ(ReadFile(m.path).size(), 32 + kArenaSize);
  EXPECT_FALSE(ProcessHasMapped(m.path));  // the converter unmapped it

  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(m.path.c_str(), &release);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena), h.mmap_ptr + 32);
  EXPECT_EQ(release, &mmapdumpfile_free);
  EXPECT_FALSE(ProcessHasOpen(m.path));
  EXPECT_TRUE(ProcessHasMapped(m.path));
  EXPECT_EQ(brp_get_region_size(arena), kArenaSize);
  EXPECT_EQ(CheckSampleRecords(arena, kArenaSize, kLayout), "");
  release(arena);
  EXPECT_FALSE(ProcessHasMapped(m.path));
  EXPECT_FALSE(ProcessHasMappingIn(h.mmap_ptr, 32 + kArenaSize));
}

TEST(MmapDump, DataAreTheRestoredArenaRelocatedForTheMapping) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const mmapdumpfile h = ReadHeader(m.path);
  void *restored = brp_restore_dump(m.dump_path.c_str(), ZELT_DUMP_KEY);
  ASSERT_NE(restored, nullptr);
  // Move the restored arena's pointers to the mapped arena's address and compare.
  DumpImage image;
  ASSERT_TRUE(ParseDumpImage(ReadFile(m.dump_path), &image));
  std::string expect(static_cast<const char *>(restored), kArenaSize);
  for (const relocation_entry &e : image.entries)
    EncodeFixed64(expect.data() + e.pos, h.mmap_ptr + 32 + e.target);
  EXPECT_EQ(ReadFile(m.path).substr(32), expect);
  std::free(restored);
}

TEST(MmapDump, WritesToTheLoadedArenaStayInTheProcess) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const std::string before = ReadFile(m.path);
  brp_release_fn release = nullptr;
  auto *arena = static_cast<uint8_t *>(brp_restore_mmap_dump(m.path.c_str(), &release));
  ASSERT_NE(arena, nullptr);
  std::memset(arena + 100, 0xEE, 1000);
  release(arena);
  EXPECT_EQ(ReadFile(m.path), before);
}

// Run by CrossProcess below in a new process image; skipped when run on its own.
TEST(MmapDumpChild, MapsTheFileGivenByTheParent) {
  const char *file = std::getenv("ZELT_TEST_MMAP_DUMP_FILE");
  const char *result = std::getenv("ZELT_TEST_MMAP_DUMP_RESULT");
  if (file == nullptr || result == nullptr) GTEST_SKIP() << "run by MmapDump.MapsInAnotherProcess";
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(file, &release);
  ASSERT_NE(arena, nullptr);
  ASSERT_EQ(CheckSampleRecords(arena, kArenaSize, kLayout), "");
  WriteFile(result, "mapped at " + std::to_string(reinterpret_cast<uintptr_t>(arena)));
  release(arena);
}

TEST(MmapDump, MapsInAnotherProcess) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const mmapdumpfile h = ReadHeader(m.path);
  const std::string result = dir.File("child-result");

  std::vector<std::string> env_strings = {"ZELT_TEST_MMAP_DUMP_FILE=" + m.path,
                                          "ZELT_TEST_MMAP_DUMP_RESULT=" + result};
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "ZELT_TEST_MMAP_DUMP_", 20) != 0 && std::strncmp(*e, "GTEST_", 6) != 0)
      env_strings.push_back(*e);
  std::vector<char *> envp;
  for (std::string &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = "zelt_tests",
              filter = "--gtest_filter=MmapDumpChild.MapsTheFileGivenByTheParent";
  char *argv[] = {arg0.data(), filter.data(), nullptr};

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(result), "mapped at " + std::to_string(h.mmap_ptr + 32));
}

TEST(MmapDump, OccupiedRangeLoadsNothing) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const mmapdumpfile h = ReadHeader(m.path);
  const uint64_t total = 32 + kArenaSize;
  const uint64_t last_page = (h.mmap_ptr + total - 1) / 4096 * 4096;
  for (uint64_t at : {h.mmap_ptr, last_page}) {
    void *blocker = mmap(reinterpret_cast<void *>(at), 4096, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(blocker, reinterpret_cast<void *>(at));
    ExpectRefused(m.path);
    // Nothing but the blocker lies in the recorded range.
    EXPECT_EQ(munmap(blocker, 4096), 0);
    EXPECT_FALSE(ProcessHasMappingIn(h.mmap_ptr, total));
  }
  // Free again: it loads.
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(m.path.c_str(), &release);
  ASSERT_NE(arena, nullptr);
  release(arena);
}

TEST(MmapDump, HeaderRefusals) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const std::string good = ReadFile(m.path);
  const std::string bad = dir.File("bad");
  auto refuse = [&](auto &&edit) {
    WriteFile(bad, good);
    edit();
    ExpectRefused(bad);
  };
  refuse([&] { Patch64(bad, 8, 0); });         // mmap_ptr 0
  refuse([&] { Patch32(bad, 0, 27); });        // tag 27
  refuse([&] { Patch32(bad, 0, 0); });         // tag 0, as a failed conversion leaves it
  refuse([&] { Patch32(bad, 0, 28 + 256); });  // the tag is 4 bytes
  refuse([&] { Patch64(bad, 16, 31); });       // header_size other than 32
  refuse([&] { Patch64(bad, 16, 33); });
  refuse([&] { Patch64(bad, 16, 0); });
  refuse([&] { Patch64(bad, 24, 0); });           // data_size 0
  refuse([&] { Patch64(bad, 24, UINT64_MAX); });  // the sum overflows
  refuse([&] { Patch64(bad, 24, UINT64_MAX - 31); });
  refuse([&] { Patch64(bad, 24, kArenaSize + 1); });  // longer than the file
  refuse([&] { truncate(bad.c_str(), static_cast<off_t>(good.size() - 1)); });
  refuse([&] { truncate(bad.c_str(), 4097); });
  for (size_t n = 0; n < 32; ++n) {
    WriteFile(bad, good.substr(0, n));
    ExpectRefused(bad);
  }
  ExpectRefused(dir.File("none"));
  EXPECT_EQ(brp_restore_mmap_dump(nullptr, nullptr), nullptr);
}

TEST(MmapDump, TagWordWithNonZeroUpperBytesIsAccepted) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  Patch32(m.path, 4, 0xA5A5A5A5u);
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(m.path.c_str(), &release);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(CheckSampleRecords(arena, kArenaSize, kLayout), "");
  release(arena);
}

TEST(MmapDump, LongerFileThanNeededIsAccepted) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  ASSERT_EQ(truncate(m.path.c_str(), static_cast<off_t>(32 + kArenaSize + 5000)), 0);
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(m.path.c_str(), &release);
  ASSERT_NE(arena, nullptr);
  release(arena);
}

TEST(MmapDump, ConvertingOntoALongerFileLeavesExactlyItsSize) {
  TempDir dir;
  const std::string out = dir.File("a.rulesdump");
  std::string old(3 * kArenaSize, 'z');
  std::memset(old.data() + 4, 0xAB, 4);
  WriteFile(out, old);
  Mapped m = MakeMapped(dir);
  const std::string file = ReadFile(out);
  EXPECT_EQ(file.size(), 32 + kArenaSize);
  EXPECT_EQ(DecodeFixed32(file.data() + 4), 0xABABABABu);  // bytes 4 to 7 are not written
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(out.c_str(), &release);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(CheckSampleRecords(arena, kArenaSize, kLayout), "");
  release(arena);
}

// Damages the dump file, converts it onto a valid mapped file and expects the conversion to fail
// and its output to be refused.
void ExpectFailedConversionRefused(const std::function<void(DumpImage &)> &damage) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  DumpImage image;
  ASSERT_TRUE(ParseDumpImage(ReadFile(m.dump_path), &image));
  damage(image);
  WriteFile(m.dump_path, SerializeDumpImage(image));
  EXPECT_EQ(brp_create_mmap_dump(m.dump_path.c_str(), m.path.c_str()), -1);
  EXPECT_FALSE(ProcessHasOpen(m.dump_path));
  EXPECT_FALSE(ProcessHasOpen(m.path));
  EXPECT_FALSE(ProcessHasMapped(m.path));
  EXPECT_EQ(ReadHeader(m.path).tag, 0u);
  ExpectRefused(m.path);
}

TEST(MmapDump, ConversionWithAWrongChecksumFails) {
  ExpectFailedConversionRefused([](DumpImage &image) { image.data[image.data.size() / 2] ^= 1; });
  ExpectFailedConversionRefused([](DumpImage &image) { image.crc ^= 1; });
}

TEST(MmapDump, ConversionWithAnEntryOutsideTheArenaFails) {
  ExpectFailedConversionRefused(
      [](DumpImage &image) { image.entries.back().pos = image.data_size - 7; });
  ExpectFailedConversionRefused(
      [](DumpImage &image) { image.entries.front().target = image.data_size; });
}

TEST(MmapDump, ConversionOfAShortDumpFails) {
  // The missing bytes are zero and fail the checksum.
  ExpectFailedConversionRefused(
      [](DumpImage &image) { image.data.resize(image.data.size() - 10); });
}

TEST(MmapDump, ConversionRefusesABadDumpHeaderBeforeTouchingTheOutput) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const std::string good_out = ReadFile(m.path);
  DumpImage image;
  ASSERT_TRUE(ParseDumpImage(ReadFile(m.dump_path), &image));
  for (int c = 0; c < 5; ++c) {
    DumpImage bad = image;
    if (c == 0) bad.tag = 27;
    if (c == 1) bad.data_size = 0;
    if (c == 2) bad.crc = 0;
    if (c == 3) bad.reloc_count = uint64_t{1} << 60;
    if (c == 4) bad.data.resize(100);  // most of the data missing
    WriteFile(m.dump_path, SerializeDumpImage(bad));
    EXPECT_EQ(brp_create_mmap_dump(m.dump_path.c_str(), m.path.c_str()), -1) << c;
    EXPECT_FALSE(ProcessHasOpen(m.dump_path));
  }
  EXPECT_EQ(ReadFile(m.path), good_out);
  EXPECT_EQ(brp_create_mmap_dump(dir.File("none").c_str(), dir.File("out").c_str()), -1);
  struct stat st;
  EXPECT_NE(stat(dir.File("out").c_str(), &st), 0);  // no output for a missing dump
}

TEST(MmapDump, OutputThatCannotBeOpenedFails) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(m.dump_path.c_str(), dir.File("missing/out").c_str()), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("open(dumpfile, O_CREAT | O_RDWR, 0644): ", 0), 0u) << err;
  EXPECT_FALSE(ProcessHasOpen(m.dump_path));
}

TEST(MmapDump, ReleaseOfNullDoesNothing) { mmapdumpfile_free(nullptr); }

}  // namespace
}  // namespace zelt::testing
