/*
 * Checks the conversion of an arena dump into a mapped file and the loading of that file at its
 * recorded address, on good, edited and damaged files. Sample records are built, dumped and
 * converted; a test then loads the result, or edits the dump or the mapped file and expects one
 * particular reason of refusal. The refusal helpers also call the public function without a reason
 * and look for mappings and descriptors left behind. A load succeeds only while the recorded
 * address range is free in the process, so tests that edit a file between conversion and load take
 * care over what gets allocated there.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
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

#include "rules/legacy_db_writer.h"
#include "shared-storage/mmap_dump_internal.h"
#include "testing/arena_fixture.h"
#include "testing/quiet_twins.h"
#include "testing/refusal_print.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/storage.h"

// POSIX leaves the declaration of environ to the program. MapsInAnotherProcess copies it to build
// the child's environment.
extern char **environ;

namespace zelt::testing {
namespace {

// 49152 bytes, or 12 pages of 4096. With the 32-byte file header a mapped file has 49184 bytes, so
// its last 32 bytes spill into a thirteenth page.
constexpr uint64_t kArenaSize = 48 * 1024;
// The same layout has to reach both BuildSampleRecords and CheckSampleRecords, also in the child
// process, since the check compares the arena with what this layout describes.
const SampleLayout kLayout{150, 1, 200, 5};

// A converted mapped dump of sample records.
struct Mapped {
  // The source dump stays beside the mapped file: tests read its relocation entries, or damage it
  // and convert again onto `path`.
  std::string dump_path;
  std::string path;
};

// The helper returns a value, so it can use only the EXPECT macros: a failed step is recorded but
// the test goes on with whatever file exists.
Mapped MakeMapped(const TempDir &dir, const std::string &name = "a.rulesdump") {
  Mapped m{dir.File("a.rules"), dir.File(name)};
  TwinArenas twins(kArenaSize);
  EXPECT_TRUE(twins.Build([](void *a) { return BuildSampleRecords(a, kLayout); }));
  EXPECT_EQ(twins.Dump(m.dump_path), 0);
  EXPECT_EQ(brp_create_mmap_dump(m.dump_path.c_str(), m.path.c_str()), 0);
  // Where the converter mapped the file, a later allocation of this process may map something
  // else before the test maps the file again.
  MoveMappedDump(m.dump_path, m.path);
  return m;
}

// A file shorter than the header records a failure and leaves the fields it lacks at zero, because
// `h` is zeroed first and the copy is cut to the bytes present.
mmapdumpfile ReadHeader(const std::string &path) {
  const std::string bytes = rules::ReadFile(path);
  mmapdumpfile h{};
  EXPECT_GE(bytes.size(), sizeof h);
  std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
  return h;
}

// Reads the whole file, changes it in memory and writes it back. A patch that reaches past the end
// first grows the file with zero bytes. The string on the heap may be large enough to get a
// mapping of its own, which is why edits that must still load at the recorded address go through
// Put64At instead.
void Patch(const std::string &path, size_t offset, const void *bytes, size_t n) {
  std::string file = rules::ReadFile(path);
  if (file.size() < offset + n) file.resize(offset + n);
  std::memcpy(file.data() + offset, bytes, n);
  rules::WriteFile(path, file);
}
// The value is stored in the host's byte order, which matches the file's little-endian fields on a
// little-endian machine.
void Patch64(const std::string &path, size_t offset, uint64_t v) { Patch(path, offset, &v, 8); }
void Patch32(const std::string &path, size_t offset, uint32_t v) { Patch(path, offset, &v, 4); }

// The loader refuses the file for `reason`, and brp_restore_mmap_dump refuses it too, holding
// neither a mapping of it nor a descriptor.
void ExpectRefused(const std::string &path, dump::MapRefusal reason) {
  // Starts as kNone, so a loader that returned NULL without storing a reason would fail the
  // comparison below. `release` starts as NULL for the opposite check: the loader may set it only
  // on success.
  dump::MapRefusal got = dump::MapRefusal::kNone;
  brp_release_fn release = nullptr;
  void *arena = dump::MapDumpWithReason(path.c_str(), &release, &got);
  EXPECT_EQ(arena, nullptr);
  EXPECT_EQ(got, reason);
  EXPECT_EQ(release, nullptr);
  if (arena != nullptr) release(arena);
  arena = brp_restore_mmap_dump(path.c_str(), &release);
  EXPECT_EQ(arena, nullptr);
  EXPECT_EQ(release, nullptr);
  if (arena != nullptr) release(arena);
  // Both checks come after the two attempts, so one look covers what either of them might have
  // left behind.
  EXPECT_FALSE(ProcessHasMapped(path));
  EXPECT_FALSE(ProcessHasOpen(path));
}

// The conversion fails for `reason`, and brp_create_mmap_dump fails too.
void ExpectConversionFails(const std::string &dump_path, const std::string &out,
                           dump::Refusal reason) {
  // The conversion runs twice, here and through the public function. When a failure still puts an
  // output in place, the file the caller inspects afterwards is the one from the second run.
  dump::Refusal got = dump::Refusal::kNone;
  EXPECT_EQ(dump::CreateMmapDumpWithReason(dump_path.c_str(), out.c_str(), &got), -1);
  EXPECT_EQ(got, reason);
  EXPECT_EQ(brp_create_mmap_dump(dump_path.c_str(), out.c_str()), -1);
}

TEST(MmapDump, ConvertsAndLoadsAtTheRecordedAddress) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const mmapdumpfile h = ReadHeader(m.path);
  EXPECT_EQ(h.tag, 28u);
  EXPECT_EQ(h.reserved, 0u);  // not written: zero in a new file
  EXPECT_NE(h.mmap_ptr, 0u);
  // mmap returns page-aligned addresses, and the loader can get the mapping back at the recorded
  // address only if it is one.
  EXPECT_EQ(h.mmap_ptr % 4096, 0u);
  EXPECT_EQ(h.header_size, 32u);
  EXPECT_EQ(h.data_size, kArenaSize);
  EXPECT_EQ(rules::ReadFile(m.path).size(), 32 + kArenaSize);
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
  // mmapdumpfile_free takes the length from the header in front of the arena, 32 + 49152 bytes.
  // This looks at the address range itself, so a leftover final page would show.
  EXPECT_FALSE(ProcessHasMappingIn(h.mmap_ptr, 32 + kArenaSize));
}

TEST(MmapDump, DataAreTheRestoredArenaRelocatedForTheMapping) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const mmapdumpfile h = ReadHeader(m.path);
  // This arena holds the same data relocated for its own heap address, so it can differ from the
  // mapped file's data only where a pointer is stored.
  void *restored = brp_restore_dump(m.dump_path.c_str(), ZELT_DUMP_KEY);
  ASSERT_NE(restored, nullptr);
  // Move the restored arena's pointers to the mapped arena's address and compare.
  rules::DumpImage image;
  ASSERT_TRUE(rules::ParseDumpImage(rules::ReadFile(m.dump_path), &image));
  std::string expect(static_cast<const char *>(restored), kArenaSize);
  // Overwriting the 8 bytes at each entry's position with mmap_ptr + 32 + target removes that one
  // difference. What remains must match byte for byte, which also shows that the converter changed
  // nothing outside the relocated slots.
  for (const relocation_entry &e : image.entries)
    EncodeFixed64(expect.data() + e.pos, h.mmap_ptr + 32 + e.target);
  EXPECT_EQ(rules::ReadFile(m.path).substr(32), expect);
  std::free(restored);
}

TEST(MmapDump, WritesToTheLoadedArenaStayInTheProcess) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const std::string before = rules::ReadFile(m.path);
  brp_release_fn release = nullptr;
  auto *arena = static_cast<uint8_t *>(brp_restore_mmap_dump(m.path.c_str(), &release));
  ASSERT_NE(arena, nullptr);
  // The loader maps with MAP_PRIVATE, so these writes go to the process's own copies of the pages.
  // Bytes 100 to 1099 of the arena lie after the file header, whose two sizes mmapdumpfile_free
  // still has to read.
  std::memset(arena + 100, 0xEE, 1000);
  release(arena);
  EXPECT_EQ(rules::ReadFile(m.path), before);
}

// Run by CrossProcess below in a new process image; skipped when run on its own.
TEST(MmapDumpChild, MapsTheFileGivenByTheParent) {
  const char *file = std::getenv("ZELT_TEST_MMAP_DUMP_FILE");
  const char *result = std::getenv("ZELT_TEST_MMAP_DUMP_RESULT");
  // A skipped test still ends the process with status 0, so the parent can't rely on the exit
  // status alone and also compares the result file.
  if (file == nullptr || result == nullptr) GTEST_SKIP() << "run by MmapDump.MapsInAnotherProcess";
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(file, &release);
  ASSERT_NE(arena, nullptr);
  ASSERT_EQ(CheckSampleRecords(arena, kArenaSize, kLayout), "");
  // Written after the records have been checked, so the file's presence tells the parent that the
  // load and the check both passed.
  rules::WriteFile(result, "mapped at " + std::to_string(reinterpret_cast<uintptr_t>(arena)));
  release(arena);
}

TEST(MmapDump, MapsInAnotherProcess) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const mmapdumpfile h = ReadHeader(m.path);
  const std::string result = dir.File("child-result");

  // Inherited variables with the child's prefix are dropped so that getenv can't find an older
  // value. GTEST_ variables are dropped because settings such as sharding or an output file would
  // change what the child runs or writes.
  std::vector<std::string> env_strings = {"ZELT_TEST_MMAP_DUMP_FILE=" + m.path,
                                          "ZELT_TEST_MMAP_DUMP_RESULT=" + result};
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "ZELT_TEST_MMAP_DUMP_", 20) != 0 && std::strncmp(*e, "GTEST_", 6) != 0)
      env_strings.push_back(*e);
  std::vector<char *> envp;
  // The pointers are taken once env_strings is complete: a later push_back could reallocate the
  // vector and move the characters of short strings, leaving these pointers dangling.
  for (std::string &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = "zelt_tests",
              filter = "--gtest_filter=MmapDumpChild.MapsTheFileGivenByTheParent";
  char *argv[] = {arg0.data(), filter.data(), nullptr};

  // Arguments and environment are built before the fork, so the child has nothing to allocate
  // before execve replaces its image.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Runs this same test binary in a fresh address space, where the recorded range has to be free
    // without any help from the parent's layout.
    execve("/proc/self/exe", argv, envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and the flushing of stdio
    // buffers inherited from the parent, and 127 makes the status check below fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(rules::ReadFile(result), "mapped at " + std::to_string(h.mmap_ptr + 32));
}

TEST(MmapDump, OccupiedRangeLoadsNothing) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const mmapdumpfile h = ReadHeader(m.path);
  const uint64_t total = 32 + kArenaSize;
  // The last file byte is at offset 49183, and 49183 / 4096 is 12, so this is the page at offset
  // 49152. It holds just 32 bytes of the file, yet blocking it must be enough to prevent the load.
  const uint64_t last_page = (h.mmap_ptr + total - 1) / 4096 * 4096;
  for (uint64_t at : {h.mmap_ptr, last_page}) {
    // MAP_FIXED_NOREPLACE fails if something already lies there, where MAP_FIXED would silently
    // replace it. A kernel that doesn't know the flag treats the address as a hint, which the
    // comparison below catches.
    void *blocker = mmap(reinterpret_cast<void *>(at), 4096, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(blocker, reinterpret_cast<void *>(at));
    // The loader passes the address as a hint, so mmap succeeds somewhere else; the loader must
    // notice this and unmap what it got.
    ExpectRefused(m.path, dump::MapRefusal::kElsewhere);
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
  const std::string good = rules::ReadFile(m.path);
  const std::string bad = dir.File("bad");
  using R = dump::MapRefusal;
  struct Case {
    std::string what;
    std::function<void()> edit;  // of `bad`, a copy of the good file
    R reason;
  };
  // Offsets 0, 8, 16 and 24 are the tag, mmap_ptr, header_size and data_size. A tag of 28 + 256
  // has 28 in its low byte, so comparing one byte would accept it. With a 64-bit size_t, a
  // data_size of UINT64_MAX - 31 plus 32 wraps to 0, while UINT64_MAX - 32 gives exactly
  // UINT64_MAX: no overflow, but far beyond the file's length. A data_size of 49153 needs 49185
  // bytes and the file has 49184.
  std::vector<Case> cases = {
      {"mmap_ptr 0", [&] { Patch64(bad, 8, 0); }, R::kNoAddress},
      {"tag 27", [&] { Patch32(bad, 0, 27); }, R::kTag},
      {"tag 0, as a failed conversion leaves it", [&] { Patch32(bad, 0, 0); }, R::kTag},
      {"the tag is 4 bytes", [&] { Patch32(bad, 0, 28 + 256); }, R::kTag},
      {"header_size 31", [&] { Patch64(bad, 16, 31); }, R::kHeaderSize},
      {"header_size 33", [&] { Patch64(bad, 16, 33); }, R::kHeaderSize},
      {"header_size 0", [&] { Patch64(bad, 16, 0); }, R::kHeaderSize},
      {"data_size 0", [&] { Patch64(bad, 24, 0); }, R::kDataSizeZero},
      {"the sum overflows", [&] { Patch64(bad, 24, UINT64_MAX); }, R::kSizeOverflow},
      {"the sum overflows by 1", [&] { Patch64(bad, 24, UINT64_MAX - 31); }, R::kSizeOverflow},
      {"the largest sum", [&] { Patch64(bad, 24, UINT64_MAX - 32); }, R::kShortFile},
      {"longer than the file", [&] { Patch64(bad, 24, kArenaSize + 1); }, R::kShortFile},
      {"one byte missing", [&] { truncate(bad.c_str(), static_cast<off_t>(good.size() - 1)); },
       R::kShortFile},
      {"cut to 4097 bytes", [&] { truncate(bad.c_str(), 4097); }, R::kShortFile},
  };
  for (size_t n = 0; n < 32; ++n) {
    // `n` is captured by value because the edit runs after this loop has ended. Lengths 0 to 31
    // all stop the header read before any field is looked at.
    cases.push_back({"cut to " + std::to_string(n), [&, n] { rules::WriteFile(bad, good.substr(0, n)); },
                     R::kHeaderRead});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts again from the good bytes, so edits don't add up and each reason belongs to a single
    // change.
    rules::WriteFile(bad, good);
    c.edit();
    ExpectRefused(bad, c.reason);
  }
  ExpectRefused(dir.File("none"), R::kOpen);
  R reason = R::kNone;
  EXPECT_EQ(dump::MapDumpWithReason(nullptr, nullptr, &reason), nullptr);
  EXPECT_EQ(reason, R::kNoPath);
  EXPECT_EQ(brp_restore_mmap_dump(nullptr, nullptr), nullptr);
}

// An address where `len` bytes can be mapped now: the kernel's choice for a mapping given back.
uint64_t FreeAddress(uint64_t len) {
  // PROT_NONE reserves addresses without making the memory usable. The result is free only until
  // the next mapping in this process, so it should be used at once.
  void *p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  munmap(p, len);
  return reinterpret_cast<uintptr_t>(p);
}

// What the header of a freshly converted file and of its arena say.
struct MappedFields {
  // This address, `rover` and `table` are absolute and hold only for a mapping at the recorded
  // mmap_ptr; `slots` is a count.
  uint64_t arena;  // mmap_ptr + 32
  uint64_t rover;
  uint64_t table;
  uint64_t slots;
};

// Stores 8 bytes at `offset` of an open file, allocating nothing: between a conversion and the
// load, a heap allocation could take the address range the file records.
void Put64At(int fd, uint64_t offset, uint64_t v) {
  // ASSERT_EQ leaves this helper only, so after a failed write the test continues with the failure
  // recorded.
  ASSERT_EQ(pwrite(fd, &v, 8, static_cast<off_t>(offset)), 8);
}

// After mapping, the arena's own header must agree with the mapping: a file that lands where its
// pointers do not point, or whose data_size disagrees with its arena, is refused and unmapped.
TEST(MmapDump, ArenaHeaderMustAgreeWithTheMapping) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const std::string bad = dir.File("bad");
  using R = dump::MapRefusal;
  using Edit = void (*)(int fd, const MappedFields &f);
  struct Case {
    const char *what;
    Edit edit;
    R reason;
  };
  // Offsets from 32 on lie in the arena's own header: magic at 32, then arena_size, rover and the
  // pointer table at 8, 16 and 24 after it, and the slot count at 48. A file recorded at another
  // free address does map there, but its rover still points into the old range. A data_size of 55
  // is one byte below the arena header. For 2^61 slots, 8 bytes each come to 2^64, which wraps to
  // 0 in 64 bits, so the count must be refused without relying on that product.
  const Case cases[] = {
      {"recorded at another free address",
       [](int fd, const MappedFields &) { Put64At(fd, 8, FreeAddress(kArenaSize + (1 << 20))); },
       R::kArenaRover},
      {"data_size below the arena header", [](int fd, const MappedFields &) { Put64At(fd, 24, 55); },
       R::kArenaTooSmall},
      {"data_size one less than the arena's",
       [](int fd, const MappedFields &) { Put64At(fd, 24, kArenaSize - 1); }, R::kArenaSize},
      {"magic 0", [](int fd, const MappedFields &) { Put64At(fd, 32, 0); }, R::kArenaMagic},
      {"arena_size one more",
       [](int fd, const MappedFields &) { Put64At(fd, 32 + 8, kArenaSize + 1); }, R::kArenaSize},
      {"rover past a block header",
       [](int fd, const MappedFields &f) { Put64At(fd, 32 + 16, f.rover + 1); }, R::kArenaRover},
      {"rover at the arena's end",
       [](int fd, const MappedFields &f) { Put64At(fd, 32 + 16, f.arena + kArenaSize); },
       R::kArenaRover},
      {"rover in the arena header",
       [](int fd, const MappedFields &f) { Put64At(fd, 32 + 16, f.arena); }, R::kArenaRover},
      {"pointer table past its block header",
       [](int fd, const MappedFields &f) { Put64At(fd, 32 + 24, f.table + 1); },
       R::kArenaPointerTable},
      {"pointer table before the arena",
       [](int fd, const MappedFields &f) { Put64At(fd, 32 + 24, f.arena - 8); },
       R::kArenaPointerTable},
      {"more slots than the table's block",
       [](int fd, const MappedFields &f) { Put64At(fd, 32 + 48, f.slots + 1); },
       R::kArenaPointerTable},
      {"more slots than the arena",
       [](int fd, const MappedFields &) { Put64At(fd, 32 + 48, uint64_t{1} << 61); },
       R::kArenaPointerTable},
      // A rover and a table of NULL, as in an arena where nothing was carved, are accepted.
      {"no rover and no table",
       [](int fd, const MappedFields &) {
         Put64At(fd, 32 + 16, 0);
         Put64At(fd, 32 + 24, 0);
       },
       R::kNone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A conversion of its own for every case, moved to a range of its own.
    ASSERT_EQ(brp_create_mmap_dump(m.dump_path.c_str(), bad.c_str()), 0);
    MoveMappedDump(m.dump_path, bad);
    const int fd = open(bad.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // On the stack, to keep the heap out of the time between conversion and load; it covers the
    // file header and the 56-byte arena header.
    uint8_t head[32 + 56];
    ASSERT_EQ(pread(fd, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
    const MappedFields f{DecodeFixed64(head + 8) + 32, DecodeFixed64(head + 32 + 16),
                         DecodeFixed64(head + 32 + 24), DecodeFixed64(head + 32 + 48)};
    // Rules out a NULL rover or table, for which adding 1 would not give an address just past a
    // real block header.
    ASSERT_GE(f.rover, f.arena);
    ASSERT_GE(f.table, f.arena);
    c.edit(fd, f);
    // Closed before the load, since ExpectRefused fails if the process still has the file open.
    close(fd);
    if (c.reason != R::kNone) {
      ExpectRefused(bad, c.reason);
      continue;
    }
    // Starts at a refusal, so kNone below shows that the loader stored it.
    dump::MapRefusal got = dump::MapRefusal::kOpen;
    brp_release_fn release = nullptr;
    void *arena = dump::MapDumpWithReason(bad.c_str(), &release, &got);
    EXPECT_EQ(got, R::kNone);
    if (arena != nullptr) release(arena);
  }
}

TEST(MmapDump, LoadedWithReasonNone) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  dump::MapRefusal reason = dump::MapRefusal::kOpen;
  brp_release_fn release = nullptr;
  void *arena = dump::MapDumpWithReason(m.path.c_str(), &release, &reason);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(reason, dump::MapRefusal::kNone);
  EXPECT_EQ(release, &mmapdumpfile_free);
  release(arena);
}

TEST(MmapDump, TagWordWithNonZeroUpperBytesIsAccepted) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  // This changes the word after the 4-byte tag. The loader's header check doesn't look at that
  // word, so its value must not matter.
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
  // truncate extends the file with zero bytes here, to 54184. The loader refuses a file shorter
  // than header_size + data_size and maps just that many bytes, so the extra tail plays no part.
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
  rules::WriteFile(out, old);
  Mapped m = MakeMapped(dir);
  const std::string file = rules::ReadFile(out);
  // The old file had 147456 bytes. The converter sets its output's length to 32 + 49152 with
  // ftruncate, so nothing of the old length may remain.
  EXPECT_EQ(file.size(), 32 + kArenaSize);
  EXPECT_EQ(DecodeFixed32(file.data() + 4), 0xABABABABu);  // bytes 4 to 7 are not written
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(out.c_str(), &release);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(CheckSampleRecords(arena, kArenaSize, kLayout), "");
  release(arena);
}

// Damages the dump file, converts it onto a valid mapped file and expects the conversion to fail
// for `reason` and its output to be refused.
void ExpectFailedConversionRefused(const std::function<void(rules::DumpImage &)> &damage,
                                   dump::Refusal reason) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  rules::DumpImage image;
  ASSERT_TRUE(rules::ParseDumpImage(rules::ReadFile(m.dump_path), &image));
  damage(image);
  rules::WriteFile(m.dump_path, rules::SerializeDumpImage(image));
  // The damage has to get past the layout check and fail while the mapping is being filled. By
  // then the output exists, and it replaces the valid file at m.path.
  ExpectConversionFails(m.dump_path, m.path, reason);
  EXPECT_FALSE(ProcessHasOpen(m.dump_path));
  EXPECT_FALSE(ProcessHasOpen(m.path));
  EXPECT_FALSE(ProcessHasMapped(m.path));
  EXPECT_EQ(ReadHeader(m.path).tag, 0u);
  // The reason is kTag and not kNoAddress, although the loader tests mmap_ptr first: the converter
  // stores the address before it loads the data, and the tag after everything else.
  ExpectRefused(m.path, dump::MapRefusal::kTag);
}

TEST(MmapDump, FailedConversionsLeaveARefusedOutput) {
  using R = dump::Refusal;
  struct Case {
    const char *what;
    std::function<void(rules::DumpImage &)> damage;
    R reason;
  };
  // A pointer takes 8 bytes, so one at data_size - 7, here 49145, would end at 49153, one byte
  // past the data. A target equal to data_size is the first offset outside the arena.
  const Case cases[] = {
      {"damaged data byte", [](rules::DumpImage &i) { i.data[i.data.size() / 2] ^= 1; }, R::kChecksum},
      {"wrong checksum", [](rules::DumpImage &i) { i.crc ^= 1; }, R::kChecksum},
      {"entry pos outside", [](rules::DumpImage &i) { i.entries.back().pos = i.data_size - 7; },
       R::kEntryPos},
      {"entry target outside", [](rules::DumpImage &i) { i.entries.front().target = i.data_size; },
       R::kEntryTarget},
      // The missing bytes are zero and fail the checksum.
      {"short dump", [](rules::DumpImage &i) { i.data.resize(i.data.size() - 10); }, R::kChecksum},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFailedConversionRefused(c.damage, c.reason);
  }
}

TEST(MmapDump, ConvertedWithReasonNone) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  dump::Refusal reason = dump::Refusal::kOpen;
  EXPECT_EQ(dump::CreateMmapDumpWithReason(m.dump_path.c_str(), dir.File("again").c_str(), &reason),
            0);
  EXPECT_EQ(reason, dump::Refusal::kNone);
  // The same arena as the first conversion, each pointer relocated for its own file's address.
  rules::DumpImage image;
  ASSERT_TRUE(rules::ParseDumpImage(rules::ReadFile(m.dump_path), &image));
  // Turns each stored pointer back into an offset from its own file's arena. The two files may
  // record different addresses, so their raw bytes can differ while these forms must be equal.
  auto relative = [&](const std::string &file) {
    std::string data = file.substr(32);
    const uint64_t base = DecodeFixed64(file.data() + 8) + 32;
    for (const relocation_entry &e : image.entries) {
      const uint64_t pos = e.pos;
      EncodeFixed64(data.data() + pos, DecodeFixed64(data.data() + pos) - base);
    }
    return data;
  };
  EXPECT_EQ(relative(rules::ReadFile(dir.File("again"))), relative(rules::ReadFile(m.path)));
}

TEST(MmapDump, ConversionRefusesABadDumpHeaderBeforeTouchingTheOutput) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  const std::string good_out = rules::ReadFile(m.path);
  rules::DumpImage image;
  ASSERT_TRUE(rules::ParseDumpImage(rules::ReadFile(m.dump_path), &image));
  using R = dump::Refusal;
  struct Case {
    const char *what;
    std::function<void(rules::DumpImage &)> damage;
    R reason;
  };
  // These faults are found while the dump's layout is read, before any output is created. Keeping
  // 100 of 49152 data bytes is already refused at that stage, unlike a dump that lacks just its
  // last 10 bytes.
  const Case cases[] = {
      {"tag 27", [](rules::DumpImage &i) { i.tag = 27; }, R::kTag},
      {"data_size 0", [](rules::DumpImage &i) { i.data_size = 0; }, R::kDataSizeZero},
      {"crc 0", [](rules::DumpImage &i) { i.crc = 0; }, R::kCrcZero},
      {"reloc_count 2^60", [](rules::DumpImage &i) { i.reloc_count = uint64_t{1} << 60; }, R::kRelocCount},
      {"most of the data missing", [](rules::DumpImage &i) { i.data.resize(100); }, R::kDataMostlyMissing},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rules::DumpImage bad = image;
    c.damage(bad);
    rules::WriteFile(m.dump_path, rules::SerializeDumpImage(bad));
    ExpectConversionFails(m.dump_path, m.path, c.reason);
    EXPECT_FALSE(ProcessHasOpen(m.dump_path));
  }
  // Compared after all the failed conversions: the mapped file from before must still be there,
  // byte for byte.
  EXPECT_EQ(rules::ReadFile(m.path), good_out);
  ExpectConversionFails(dir.File("none"), dir.File("out"), R::kOpen);
  struct stat st;
  EXPECT_NE(stat(dir.File("out").c_str(), &st), 0);  // no output for a missing dump
}

TEST(MmapDump, OutputThatCannotBeOpenedFails) {
  TempDir dir;
  Mapped m = MakeMapped(dir);
  ::testing::internal::CaptureStderr();
  dump::Refusal reason = dump::Refusal::kNone;
  // The dump itself is good. Creating the temporary file fails because its directory doesn't
  // exist, an error other than EEXIST, so the converter gives up without trying another name.
  EXPECT_EQ(
      dump::CreateMmapDumpWithReason(m.dump_path.c_str(), dir.File("missing/out").c_str(), &reason),
      -1);
  EXPECT_EQ(reason, dump::Refusal::kOutputOpen);
  EXPECT_EQ(brp_create_mmap_dump(m.dump_path.c_str(), dir.File("missing/out").c_str()), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "open(dumpfile, O_CREAT | O_RDWR, 0644): ";
  // rfind with position 0 can match only at the start, so this tests that the captured text begins
  // with the message. The search after a newline then finds the message of the second call.
  EXPECT_EQ(err.rfind(line, 0), 0u) << err;
  EXPECT_NE(err.find("\n" + line), std::string::npos) << err;  // one line per call
  EXPECT_FALSE(ProcessHasOpen(m.dump_path));
}

// The function must return before it steps back 32 bytes from the pointer to read the sizes.
TEST(MmapDump, ReleaseOfNullDoesNothing) { mmapdumpfile_free(nullptr); }

}  // namespace
}  // namespace zelt::testing
