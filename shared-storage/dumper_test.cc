/*
 * Tests the arena dump writer and restorer through files in a temporary directory. The writing
 * tests mostly build the same content in two arenas, dump the first with the second as its twin,
 * then parse the file to compare its relocation entries and restore it to check the contents. The
 * refusal tests start from an image built in memory or the bytes of a good dump, damage them, and
 * check that the restorer refuses the file, in most cases also for which reason. A dump scrambles
 * the arena in place, so a test that needs the original bytes copies them before dumping.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared-storage/crc32_internal.h"
#include "shared-storage/dump_scramble.h"
#include "shared-storage/dumper_internal.h"
#include "testing/arena_fixture.h"
#include "testing/refusal_print.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/storage.h"

namespace zelt::testing {
namespace {

// Restored buffers come from malloc or posix_memalign, and both are released with free; the
// default deleter of unique_ptr would call delete instead.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using Restored = std::unique_ptr<uint8_t, FreeDeleter>;

Restored Restore(const std::string &path, int key = ZELT_DUMP_KEY) {
  return Restored(static_cast<uint8_t *>(brp_restore_dump(path.c_str(), key)));
}

// Copies by length, so zero bytes in an arena do not end the string.
std::string Bytes(const void *p, uint64_t n) {
  return std::string(static_cast<const char *>(p), n);
}

rules::DumpImage ReadImage(const std::string &path) {
  rules::DumpImage image;
  // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void. After a
  // parse failure the caller therefore goes on with whatever the image holds, and the test is
  // already marked failed.
  EXPECT_TRUE(rules::ParseDumpImage(rules::ReadFile(path), &image));
  return image;
}

// The restorer refuses the file for `reason`, and brp_restore_dump refuses it too, keeping
// nothing open (leaks are LeakSanitizer's to find).
void ExpectRefused(const std::string &path, dump::Refusal reason, int key = ZELT_DUMP_KEY) {
  // Starts at kNone, which no caller expects here, so a refusal that left the reason unset would
  // fail the comparison below.
  dump::Refusal got = dump::Refusal::kNone;
  Restored r(static_cast<uint8_t *>(dump::RestoreDumpWithReason(path.c_str(), key, &got)));
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(got, reason);
  EXPECT_EQ(Restore(path, key), nullptr);
  EXPECT_FALSE(ProcessHasOpen(path));
}

std::vector<std::pair<uint64_t, uint64_t>> Entries(const rules::DumpImage &image) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const relocation_entry &e : image.entries) out.emplace_back(e.pos, e.target);
  return out;
}

// A dump of sample records, kept with what it was made from.
struct SampleDump {
  SampleLayout layout;
  uint64_t size;
  std::string original;  // the first arena's bytes before the dump
  std::string path;
};

// Builds the same records in both arenas, copies the first one's bytes, and only then dumps,
// because the dump leaves that arena scrambled. The twins are gone when this returns: callers work
// from the copy in original and from the file. The helpers use EXPECT, so a failed build or dump
// still returns a SampleDump.
SampleDump MakeSampleDump(const TempDir &dir, uint64_t size, SampleLayout layout,
                          TwinPlacement placement = {}, const std::string &name = "a.rules") {
  TwinArenas twins(size, placement);
  EXPECT_TRUE(twins.Build([&](void *arena) { return BuildSampleRecords(arena, layout); }));
  SampleDump d{layout, size, Bytes(twins.first(), size), dir.File(name)};
  EXPECT_EQ(twins.Dump(d.path), 0);
  return d;
}

// ---- writing ------------------------------------------------------------------------------------

TEST(DumpArea, TwinArenasListEveryPointerAndRestoreAnywhere) {
  TempDir dir;
  const SampleLayout layout{200, 1, 90, 7};
  SampleDump d = MakeSampleDump(dir, 64 * 1024, layout);
  rules::DumpImage image = ReadImage(d.path);
  EXPECT_EQ(image.tag, BRP_DUMP_TAG);
  EXPECT_EQ(image.data_size, d.size);
  EXPECT_EQ(image.crc, zelt::crc32::DumpCrc32(0, d.original.data(), d.size));
  EXPECT_EQ(image.reloc_count, SamplePointerCount(layout));
  ASSERT_EQ(image.entries.size(), image.reloc_count);
  for (size_t i = 1; i < image.entries.size(); ++i)
    EXPECT_LT(image.entries[i - 1].pos, image.entries[i].pos);
  EXPECT_EQ(image.data.size(), d.size);
  // The stored data keep each pointer with the address it had in the dumped arena; addresses
  // change only in the restored buffer.
  EXPECT_EQ(PlainData(image), d.original);

  Restored r = Restore(d.path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(brp_get_region_size(r.get()), d.size);
  EXPECT_EQ(CheckSampleRecords(r.get(), d.size, layout), "");
  // Every byte that is not a listed pointer is restored as it was.
  std::string restored = Bytes(r.get(), d.size);
  // The dumped arena no longer exists, so its address is worked out from the copy. Entry 1 is the
  // header's field at offset 24: the address stored there less the entry's target is the start of
  // the old arena. This relies on the entries being in increasing position with the two header
  // fields first.
  const uint64_t old_base = DecodeFixed64(d.original.data() + 24) - image.entries[1].target;
  for (const relocation_entry &e : image.entries) {
    EXPECT_EQ(DecodeFixed64(restored.data() + e.pos),
              reinterpret_cast<uintptr_t>(r.get()) + e.target);
    EXPECT_EQ(DecodeFixed64(d.original.data() + e.pos), old_base + e.target);
    // Puts the old address back over the relocated one, so that the comparison after the loop can
    // demand equality of the whole buffer and any byte changed outside the listed fields shows.
    std::memcpy(restored.data() + e.pos, d.original.data() + e.pos, 8);
  }
  EXPECT_EQ(restored, d.original);
}

TEST(DumpArea, ArenaHeaderPointersAreListed) {
  TempDir dir;
  SampleDump d = MakeSampleDump(dir, 4096, SampleLayout{3, 1, 8, 1});
  rules::DumpImage image = ReadImage(d.path);
  ASSERT_GE(image.entries.size(), 2u);
  EXPECT_EQ(image.entries[0].pos, 16u);  // rover
  EXPECT_EQ(image.entries[1].pos, 24u);  // pointer_table
}

TEST(DumpArea, ConsumesTheArenaButItsFirstTwoBytes) {
  TempDir dir;
  TwinArenas twins(4096);
  ASSERT_TRUE(twins.Build([](void *a) { return BuildSampleRecords(a, SampleLayout{}); }));
  const std::string before = Bytes(twins.first(), 4096);
  ASSERT_EQ(twins.Dump(dir.File("d")), 0);
  const auto *a = static_cast<const uint8_t *>(twins.first());
  // These two are stored as in ^ k with no predecessors, and the writer's last pass XORs k over
  // the whole arena once more, which cancels it: in ^ k ^ k = in.
  EXPECT_EQ(a[0], static_cast<uint8_t>(before[0]));
  EXPECT_EQ(a[1], static_cast<uint8_t>(before[1]));
  // Byte i >= 2 is the stored byte XOR the key.
  const rules::DumpImage image = ReadImage(dir.File("d"));
  for (size_t i = 2; i < 4096; ++i)
    ASSERT_EQ(a[i], static_cast<uint8_t>(image.data[i] ^ ZELT_DUMP_KEY)) << i;
}

TEST(DumpArea, FreshArenaHasNoPointers) {
  TempDir dir;
  TwinArenas twins(1000);
  const std::string original = Bytes(twins.first(), 1000);
  ASSERT_EQ(twins.Dump(dir.File("d")), 0);
  EXPECT_EQ(ReadImage(dir.File("d")).reloc_count, 0u);
  Restored r = Restore(dir.File("d"));
  ASSERT_NE(r, nullptr);
  // With no entry to apply, the restore must leave the bytes alone, header included.
  EXPECT_EQ(Bytes(r.get(), 1000), original);
}

TEST(DumpArea, RecordsWithoutPointersRestoreByteForByte) {
  TempDir dir;
  std::vector<uint8_t> arena(8192), twin;
  ASSERT_EQ(brp_malloc_init2(arena.data(), arena.size()), 0);
  for (int i = 0; i < 20; ++i) {
    auto *p = static_cast<uint8_t *>(brp_malloc(arena.data(), 37 + i));
    ASSERT_NE(p, nullptr);
    std::memset(p, 'a' + i, 37 + i);
  }
  twin = arena;  // the same bytes: nothing tells a pointer apart
  const std::string original = Bytes(arena.data(), arena.size());
  ASSERT_EQ(brp_dump_area(arena.data(), twin.data(), dir.File("d").c_str(), ZELT_DUMP_KEY), 0);
  // The header's rover, which other tests find listed at offset 16, goes unlisted here too. The
  // restored copy therefore keeps the old address in it, which is why the buffer can be compared
  // with the original as a whole.
  EXPECT_EQ(ReadImage(dir.File("d")).reloc_count, 0u);
  Restored r = Restore(dir.File("d"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(r.get(), arena.size()), original);
}

TEST(DumpArea, NullTwinListsNoPointers) {
  TempDir dir;
  std::vector<uint8_t> arena(4096);
  ASSERT_EQ(brp_malloc_init2(arena.data(), arena.size()), 0);
  ASSERT_NE(brp_malloc(arena.data(), 100), nullptr);
  const std::string original = Bytes(arena.data(), arena.size());
  // Without a twin the writer skips the scan and stores a count of 0, so the pointers that the
  // allocation left in the header are written as plain bytes and are not relocated.
  ASSERT_EQ(brp_dump_area(arena.data(), nullptr, dir.File("d").c_str(), ZELT_DUMP_KEY), 0);
  EXPECT_EQ(ReadImage(dir.File("d")).reloc_count, 0u);
  Restored r = Restore(dir.File("d"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(r.get(), arena.size()), original);
}

// Writes 8-byte values at arena offset `pos` of both twins: `a_value` relative to the first
// arena's start and `t_value` to the second's.
void PutRelative(TwinArenas &twins, uint64_t pos, uint64_t a_value, uint64_t t_value) {
  // The same offset gives different bytes in the two arenas only because they start at different
  // addresses, and that difference is what the scan looks for. The caller keeps pos + 8 within the
  // arena.
  EncodeFixed64(static_cast<uint8_t *>(twins.first()) + pos,
                reinterpret_cast<uintptr_t>(twins.first()) + a_value);
  EncodeFixed64(static_cast<uint8_t *>(twins.second()) + pos,
                reinterpret_cast<uintptr_t>(twins.second()) + t_value);
}

// A fresh arena of `size` whose one block fills it: the payload is [67, size).
void FillWithOneBlock(TwinArenas &twins) {
  // For a size of 1024 the request is 957 bytes, and 67 + 957 = 1024. Tests may then write
  // anywhere in the payload without touching the allocator's own data. The allocation also sets
  // the header's rover, which is the entry {16, 56} expected first in the tests below. A failed
  // ASSERT returns from this helper only, not from the calling test.
  ASSERT_TRUE(twins.Build([&](void *a) { return brp_malloc(a, twins.size() - 67) != nullptr; }));
}

TEST(DumpArea, PointerToTheArenaEndIsNotListed) {
  TempDir dir;
  const uint64_t size = 1024;
  TwinArenas twins(size);
  FillWithOneBlock(twins);
  // The scan takes a value v as a pointer if base <= v < base + size. With size 1024, target 1024
  // is outside and target 1023 is the highest one inside.
  PutRelative(twins, 100, size, size);          // one past the end
  PutRelative(twins, 200, size - 1, size - 1);  // the last byte: a pointer
  const uint64_t end_value = reinterpret_cast<uintptr_t>(twins.first()) + size;
  ASSERT_EQ(twins.Dump(dir.File("d")), 0);
  rules::DumpImage image = ReadImage(dir.File("d"));
  std::vector<std::pair<uint64_t, uint64_t>> expect = {{16, 56}, {200, size - 1}};
  EXPECT_EQ(Entries(image), expect);
  Restored r = Restore(dir.File("d"));
  ASSERT_NE(r, nullptr);
  // Not listed, so the field still holds an address at the end of the dumped arena, while the
  // field at 200 follows the new buffer.
  EXPECT_EQ(DecodeFixed64(r.get() + 100), end_value);
  EXPECT_EQ(DecodeFixed64(r.get() + 200), reinterpret_cast<uintptr_t>(r.get()) + size - 1);
}

TEST(DumpArea, PointerFieldEndingAtTheLastByteIsNotListed) {
  TempDir dir;
  const uint64_t size = 1024;
  TwinArenas twins(size);
  FillWithOneBlock(twins);
  // The scan passes over a word at w when w + 8 >= size. Here w = 1016 gives 1024 and is dropped,
  // while w = 1007 gives 1015 and is kept. The two fields take bytes 1016 to 1023 and 1007 to
  // 1014, so they do not overlap. The restorer is wider: it accepts an entry at size - 8, as
  // EntriesOutsideTheArena shows.
  PutRelative(twins, size - 8, 300, 300);   // ends with the arena's last byte
  PutRelative(twins, size - 17, 400, 400);  // ends one byte earlier: listed
  ASSERT_EQ(twins.Dump(dir.File("d")), 0);
  std::vector<std::pair<uint64_t, uint64_t>> expect = {{16, 56}, {size - 17, 400}};
  EXPECT_EQ(Entries(ReadImage(dir.File("d"))), expect);
}

TEST(DumpArea, CountersThatDifferProduceNoEntry) {
  TempDir dir;
  const uint64_t size = 2048;
  TwinArenas twins(size);
  FillWithOneBlock(twins);
  auto *a = static_cast<uint8_t *>(twins.first());
  auto *t = static_cast<uint8_t *>(twins.second());
  // Each of these differences makes the scan try the words that start 0 to 6 bytes before it. None
  // of those words holds an address inside the first arena, so no entry results and the scan moves
  // on by one byte.
  EncodeFixed64(a + 120, 1);  // a counter
  EncodeFixed64(t + 120, 2);
  EncodeFixed64(a + 300, 1700000000);  // a time stamp
  EncodeFixed64(t + 300, 1700000321);
  a[500] = 'x';  // one odd byte
  t[500] = 'y';
  PutRelative(twins, 700, 64, 64);
  const std::string original = Bytes(a, size);
  ASSERT_EQ(twins.Dump(dir.File("d")), 0);
  std::vector<std::pair<uint64_t, uint64_t>> expect = {{16, 56}, {700, 64}};
  EXPECT_EQ(Entries(ReadImage(dir.File("d"))), expect);
  Restored r = Restore(dir.File("d"));
  ASSERT_NE(r, nullptr);
  // Where the twins differ without a pointer, the file has the first arena's value: 1 here, not
  // the twin's 2.
  EXPECT_EQ(DecodeFixed64(r.get() + 120), 1u);
  EXPECT_EQ(DecodeFixed64(r.get() + 300), 1700000000u);
  EXPECT_EQ(r.get()[500], 'x');
}

TEST(DumpArea, FirstDifferingByteInsideThePointerGivesTheSameEntries) {
  TempDir dir;
  // 16 KiB, less than the smallest distance below (0x5123), so the twins do not overlap.
  const uint64_t size = 0x4000;
  const SampleLayout layout{60, 1, 100, 3};
  ASSERT_LE(SampleArenaBytes(layout), size);
  // Distance 0x5123: the lowest byte of every pointer differs. Distance 0x8000 with arenas inside
  // one 64 KiB-aligned range: only bits 8 to 15 differ. Then bits 16 to 23, and 24 to 31.
  const std::vector<TwinPlacement> placements = {
      {0, 0x5123}, {0, 0x8000}, {0, 0x10000}, {0, uint64_t{1} << 24}};
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> results;
  // The scan meets a pointer at its first differing byte and has to step back to where the field
  // starts. Distance 0x8000 leaves byte 0 equal, so the step is 1 byte; 0x10000 makes it 2 and
  // 2^24 makes it 3.
  for (size_t i = 0; i < placements.size(); ++i) {
    SampleDump d = MakeSampleDump(dir, size, layout, placements[i], "d" + std::to_string(i));
    results.push_back(Entries(ReadImage(d.path)));
    EXPECT_EQ(results.back().size(), SamplePointerCount(layout)) << i;
    Restored r = Restore(d.path);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(CheckSampleRecords(r.get(), size, layout), "") << i;
  }
  // Entries hold offsets and not addresses, so the same records must give the same list wherever
  // the arenas were.
  for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], results[0]) << i;
}

// A pointer starts at most 6 bytes before the first byte that differs from the twin: twins whose
// pointer differs first in byte 4, 5 or 6 still list it, and the restore relocates it.
TEST(DumpArea, PointerThatDiffersFirstInItsFifthToSeventhByteIsListed) {
  TempDir dir;
  constexpr uint64_t kSize = 1024;
  constexpr uint64_t kPos = 200;     // inside the one block's payload
  constexpr uint64_t kTarget = 700;
  for (const int byte : {4, 5, 6}) {
    SCOPED_TRACE(byte);
    std::vector<uint8_t> arena(kSize), twin(kSize);
    for (std::vector<uint8_t> *a : {&arena, &twin}) {
      ASSERT_EQ(brp_malloc_init2(a->data(), kSize), 0);
      ASSERT_NE(brp_malloc(a->data(), kSize - 67), nullptr);
    }
    const uint64_t value = reinterpret_cast<uintptr_t>(arena.data()) + kTarget;
    EncodeFixed64(arena.data() + kPos, value);
    // Flipping one bit makes the twin's field differ in that byte alone. For byte 6 the first
    // difference is at 206, and the field start at 200 is reached with the longest step back, 6.
    // The twin's value need not be an address in the twin: candidate words are read from the first
    // arena only.
    EncodeFixed64(twin.data() + kPos, value ^ (uint64_t{1} << (8 * byte)));
    ASSERT_EQ(brp_dump_area(arena.data(), twin.data(), dir.File("d").c_str(), ZELT_DUMP_KEY), 0);
    const auto entries = Entries(ReadImage(dir.File("d")));
    // Searches for the one entry and does not compare the whole list, because the header's own
    // pointer may be listed as well.
    EXPECT_NE(std::find(entries.begin(), entries.end(), std::make_pair(kPos, kTarget)),
              entries.end());
    Restored r = Restore(dir.File("d"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(DecodeFixed64(r.get() + kPos), reinterpret_cast<uintptr_t>(r.get()) + kTarget);
  }
}

TEST(DumpArea, UninitialisedArenaWritesNoFile) {
  TempDir dir;
  std::vector<uint8_t> zeros(4096), twin(4096);
  ::testing::internal::CaptureStderr();
  // The region size of an all-zero arena comes back as 0, and the writer returns before it opens
  // the file. The result is 0 just as after a completed dump, so the absence of a file is checked
  // separately below.
  EXPECT_EQ(brp_dump_area(zeros.data(), twin.data(), dir.File("d").c_str(), ZELT_DUMP_KEY), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brp_get_region_size was used without init of array\n");
  struct stat st;
  EXPECT_NE(stat(dir.File("d").c_str(), &st), 0);
}

TEST(DumpArea, FileThatCannotBeCreatedFails) {
  TempDir dir;
  TwinArenas twins(1024);
  // The directory does not exist, so fopen fails. The file is opened before the arena is
  // scrambled, so the arena is still intact after this result.
  EXPECT_EQ(twins.Dump(dir.File("missing/d")), -1);
}

TEST(DumpArea, OnlyTheLowByteOfTheKeyIsUsed) {
  TempDir dir;
  TwinArenas twins(4096);
  ASSERT_TRUE(twins.Build([](void *a) { return BuildSampleRecords(a, SampleLayout{}); }));
  // The keys given to the dump and to the restore differ above bit 7 and agree in the low byte;
  // both sides mask with 0xFF before use.
  ASSERT_EQ(twins.Dump(dir.File("d"), 0x7700 | ZELT_DUMP_KEY), 0);
  Restored r = Restore(dir.File("d"), 0x1100 | ZELT_DUMP_KEY);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(CheckSampleRecords(r.get(), 4096, SampleLayout{}), "");
  // Another key: the checksum differs.
  ExpectRefused(dir.File("d"), dump::Refusal::kChecksum, ZELT_DUMP_KEY ^ 1);
}

TEST(DumpArea, LargeArenaRestoresInManyPieces) {
  TempDir dir;
  // Above 2 MiB the restore buffer comes from posix_memalign and not from malloc; this size is
  // rounded up to 4 MiB there, though only data_size bytes belong to the arena.
  const uint64_t size = 3 * 1024 * 1024 + 77;
  const SampleLayout layout = SampleLayoutFilling(size, 1, 700, 11);
  SampleDump d = MakeSampleDump(dir, size, layout);
  Restored r = Restore(d.path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(CheckSampleRecords(r.get(), size, layout), "");
  EXPECT_EQ(ReadImage(d.path).reloc_count, SamplePointerCount(layout));
}

TEST(StatWrap, IsStat) {
  TempDir dir;
  rules::WriteFile(dir.File("f"), "12345");
  struct stat a, b;
  ASSERT_EQ(stat_wrap(dir.File("f").c_str(), &a), 0);
  ASSERT_EQ(stat(dir.File("f").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_size, 5);
  EXPECT_EQ(stat_wrap(dir.File("none").c_str(), &a), -1);
}

// ---- refusals -----------------------------------------------------------------------------------

// A small valid image: 300 plain bytes and two entries.
// A 300-byte arena image with pointer fields at 64 and 96, and the fields of `more` after them.
rules::DumpImage SmallImage(const std::vector<relocation_entry> &more = {}) {
  // The plain bytes must hold a dumped pointer at each listed field, as the restorer compares
  // field and entry and refuses a mismatch with kEntryValue. The target 299 is the last byte of
  // the arena, the highest that is accepted.
  std::string plain = HeaderedPlain(300);
  std::vector<relocation_entry> entries = {{64, 100}, {96, 299}};
  entries.insert(entries.end(), more.begin(), more.end());
  for (const relocation_entry &e : entries) {
    const uint64_t pos = e.pos;
    // A field that would run past the 300 bytes (pos above 292) is left out of the data but stays
    // in the entry list. Tests can so list a position outside the arena without writing past the
    // string.
    if (pos <= plain.size() - 8) StoreDumpedPointers(&plain, {e});
  }
  return MakeDumpImage(plain, entries);
}

TEST(RestoreDump, SmallImageIsValid) {
  TempDir dir;
  rules::DumpImage image = SmallImage();
  rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(image));
  Restored r = Restore(dir.File("d"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(DecodeFixed64(r.get() + 64), reinterpret_cast<uintptr_t>(r.get()) + 100);
  EXPECT_EQ(DecodeFixed64(r.get() + 96), reinterpret_cast<uintptr_t>(r.get()) + 299);
  EXPECT_FALSE(ProcessHasOpen(dir.File("d")));
}

TEST(RestoreDump, RestoredWithReasonNone) {
  TempDir dir;
  rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(SmallImage()));
  // Starts as a refusal, so that the kNone expected below has to be written by the successful
  // restore.
  dump::Refusal reason = dump::Refusal::kOpen;
  Restored r(static_cast<uint8_t *>(
      dump::RestoreDumpWithReason(dir.File("d").c_str(), ZELT_DUMP_KEY, &reason)));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(reason, dump::Refusal::kNone);
}

TEST(RestoreDump, MissingFile) {
  TempDir dir;
  ExpectRefused(dir.File("none"), dump::Refusal::kOpen);
  dump::Refusal reason = dump::Refusal::kNone;
  EXPECT_EQ(dump::RestoreDumpWithReason(nullptr, ZELT_DUMP_KEY, &reason), nullptr);
  EXPECT_EQ(reason, dump::Refusal::kNoPath);
  EXPECT_EQ(brp_restore_dump(nullptr, ZELT_DUMP_KEY), nullptr);
}

// The small image, damaged, then cut to `length` bytes.
struct DamagedImage {
  std::string what;
  std::function<void(rules::DumpImage &)> damage;
  dump::Refusal reason;
  // Applied to the serialized bytes with substr, where npos keeps the whole file.
  size_t length = std::string::npos;
};

std::vector<DamagedImage> DamagedImages() {
  using R = dump::Refusal;
  const uint64_t file = rules::SerializeDumpImage(SmallImage()).size();  // 21 + 2 * 16 + 300
  // The file has 353 bytes, so (353 - 21) / 16 = 20 entries, rounded down. They would take 320 of
  // the 332 bytes after the header; 21 entries would need 336 and are refused.
  const uint64_t fitting = (file - BRP_DUMP_HEADER_SIZE) / 16;    // entries the file can hold
  std::vector<DamagedImage> cases;
  const auto none = [](rules::DumpImage &) {};
  for (size_t n = 0; n < BRP_DUMP_HEADER_SIZE; ++n) {
    cases.push_back({"header cut to " + std::to_string(n), none, R::kHeaderRead, n});
  }
  // A whole header and nothing else: its two entries are missing.
  cases.push_back({"header alone", none, R::kRelocCount, BRP_DUMP_HEADER_SIZE});
  for (const uint8_t tag : {uint8_t{27}, uint8_t{29}, uint8_t{0}}) {
    cases.push_back({"tag " + std::to_string(tag), [=](rules::DumpImage &i) { i.tag = tag; }, R::kTag});
  }
  cases.push_back({"data_size 0", [](rules::DumpImage &i) { i.data_size = 0; }, R::kDataSizeZero});
  cases.push_back({"crc 0", [](rules::DumpImage &i) { i.crc = 0; }, R::kCrcZero});
  cases.push_back({"crc differs", [](rules::DumpImage &i) { i.crc ^= 1; }, R::kChecksum});
  // 2^60 * 16 and 2^63 * 16 wrap to 0.
  for (const uint64_t count :
       {fitting + 1, uint64_t{1000}, uint64_t{1} << 60, uint64_t{1} << 63, UINT64_MAX}) {
    // A byte length computed as count * 16 in 64 bits would be 0 for the two wrapping counts and
    // would seem to fit any file, so these cases require the count itself to be bounded.
    cases.push_back({"reloc_count " + std::to_string(count),
                     [=](rules::DumpImage &i) { i.reloc_count = count; }, R::kRelocCount});
  }
  // As many entries as the file holds leave 12 of the 300 data bytes.
  cases.push_back({"reloc_count filling the file", [=](rules::DumpImage &i) { i.reloc_count = fitting; },
                   R::kDataMostlyMissing});
  // The file keeps 69 bytes: the header, the two real entries, and 16 data bytes that now stand
  // where a third entry is expected. The lack of data must be reported, not the contents of that
  // third entry.
  cases.push_back({"entries but no data", [](rules::DumpImage &i) { i.reloc_count = 3; }, R::kNoData,
                   BRP_DUMP_HEADER_SIZE + 3 * 16});
  cases.push_back({"no data", [](rules::DumpImage &i) { i.data.clear(); }, R::kNoData});
  return cases;
}

TEST(RestoreDump, RefusesDamagedImagesForTheirReason) {
  TempDir dir;
  for (const DamagedImage &c : DamagedImages()) {
    SCOPED_TRACE(c.what);
    rules::DumpImage image = SmallImage();
    c.damage(image);
    rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(image).substr(0, c.length));
    ExpectRefused(dir.File("d"), c.reason);
  }
}

TEST(RestoreDump, ZeroChecksumIsRefusedEvenWhenCorrect) {
  TempDir dir;
  // Data followed by their own CRC, most significant byte first, have the CRC 0.
  std::string plain = "an arena whose checksum is zero";
  const uint32_t crc = zelt::crc32::DumpCrc32(0, plain.data(), plain.size());
  for (int shift = 24; shift >= 0; shift -= 8) plain += static_cast<char>(crc >> shift);
  ASSERT_EQ(zelt::crc32::DumpCrc32(0, plain.data(), plain.size()), 0u);
  rules::DumpImage image = MakeDumpImage(plain, {});
  // The stored checksum is right for the data, so only the rule that 0 is never valid can refuse
  // the file. The 35 bytes are also too few for an arena header, so the expected reason shows that
  // the checksum field is judged before that.
  ASSERT_EQ(image.crc, 0u);
  rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(image));
  ExpectRefused(dir.File("d"), dump::Refusal::kCrcZero);
}

TEST(RestoreDump, EveryDamagedDataByteIsFound) {
  TempDir dir;
  const rules::DumpImage image = SmallImage();
  for (size_t i = 0; i < image.data.size(); ++i) {
    rules::DumpImage damaged = image;
    // One changed stored byte alters up to three plain bytes, i, i + 1 and i + 2, because each is
    // unscrambled with its two predecessors. The loop also passes through the header and the
    // pointer fields, and there too the reason must be the checksum and not kArenaMagic or
    // kEntryValue.
    damaged.data[i] ^= 0x10;
    rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(damaged));
    ExpectRefused(dir.File("d"), dump::Refusal::kChecksum);
    // ExpectRefused does not know the index, so the first failure stops the loop and names the
    // byte.
    if (HasFailure()) FAIL() << "byte " << i;
  }
}

TEST(RestoreDump, EntriesOutsideTheArena) {
  TempDir dir;
  const uint64_t n = SmallImage().data_size;
  using R = dump::Refusal;
  struct Case {
    relocation_entry entry;
    R reason;  // kNone: accepted
  };
  // With n = 300 a field must satisfy pos + 8 <= 300: 292 is the last position accepted and 293
  // the first refused, and a target must be below 300. For pos = UINT64_MAX - 3 the sum pos + 8
  // wraps to 4, which would look like a position inside the arena, so it has to be refused as
  // well. The last case breaks both rules, and the position is the one reported.
  const Case cases[] = {
      {{n - 8, 0}, R::kNone},
      {{n - 7, 0}, R::kEntryPos},
      {{n, 0}, R::kEntryPos},
      {{n - 8, n - 1}, R::kNone},
      {{n - 8, n}, R::kEntryTarget},
      {{UINT64_MAX - 3, 0}, R::kEntryPos},
      {{n - 8, UINT64_MAX}, R::kEntryTarget},
      {{UINT64_MAX, UINT64_MAX}, R::kEntryPos},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.entry.pos) + " " + std::to_string(c.entry.target));
    // After valid ones, which have been applied by then.
    rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(SmallImage({c.entry})));
    if (c.reason == R::kNone) {
      EXPECT_NE(Restore(dir.File("d")), nullptr);
    } else {
      ExpectRefused(dir.File("d"), c.reason);
    }
  }
}

// The checksummed bytes at each listed field hold the dumped pointer, and the writer lists the
// fields in increasing order without overlap: an entry that breaks either is refused.
TEST(RestoreDump, EntriesMustAgreeWithTheDataAndFollowEachOther) {
  TempDir dir;
  using R = dump::Refusal;
  struct Case {
    std::string what;
    relocation_entry entry;   // after {64, 100} and {96, 299}
    uint64_t stored_target;   // the target whose dumped pointer the data hold at entry.pos
    R reason;
  };
  constexpr uint64_t kNoPointer = UINT64_MAX;  // the data there are left as they are
  // The field before the tested entry takes bytes 96 to 103, so 104 is the first position that may
  // follow, 100 overlaps it and 8 lies before it. In the two cases with a target off by one, the
  // data at 200 point to 150 while the entry claims 151 or 149.
  const Case cases[] = {
      {"right after the previous field", {104, 5}, 5, R::kNone},
      {"further on", {200, 0}, 0, R::kNone},
      {"the previous field again", {96, 299}, kNoPointer, R::kEntryOrder},
      {"overlapping the previous field", {100, 5}, kNoPointer, R::kEntryOrder},
      {"before the previous field", {8, 5}, kNoPointer, R::kEntryOrder},
      {"target one past the stored pointer", {200, 151}, 150, R::kEntryValue},
      {"target one before the stored pointer", {200, 149}, 150, R::kEntryValue},
      {"a field that holds no pointer", {120, 5}, kNoPointer, R::kEntryValue},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string plain = HeaderedPlain(300);
    StoreDumpedPointers(&plain, {{64, 100}, {96, 299}});
    // The order cases skip this on purpose. A pointer written at 100 would overwrite the second
    // half of the field at 96, which would then no longer hold the value its own entry names.
    if (c.stored_target != kNoPointer) StoreDumpedPointers(&plain, {{c.entry.pos, c.stored_target}});
    rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(MakeDumpImage(plain, {{64, 100}, {96, 299}, c.entry})));
    if (c.reason == R::kNone) {
      EXPECT_NE(Restore(dir.File("d")), nullptr);
    } else {
      ExpectRefused(dir.File("d"), c.reason);
    }
  }
}

// Every byte of the entry table of a real dump, damaged one at a time in several ways: the
// restore either refuses the file or gives the records exactly as they were built.
TEST(RestoreDump, DamagedEntryBytesNeverGiveOtherRecords) {
  TempDir dir;
  const SampleLayout layout{12, 1, 40, 3};
  SampleDump d = MakeSampleDump(dir, 4096, layout);
  const std::string good = rules::ReadFile(d.path);
  const uint64_t table_end = BRP_DUMP_HEADER_SIZE + 16 * ReadImage(d.path).reloc_count;
  int refused = 0, restored = 0;
  // The checksum covers the arena bytes and not the table, so damage here can only be caught by
  // the checks on the entries and their count against the file: range, order, and agreement with
  // the pointer stored in the data. A wrong entry that slipped through would relocate the wrong
  // bytes or give a wrong address, which CheckSampleRecords is there to notice.
  for (uint64_t at = BRP_DUMP_HEADER_SIZE; at < table_end; ++at) {
    for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x08}, uint8_t{0x40}, uint8_t{0xFF}}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ flip);
      rules::WriteFile(dir.File("bad"), bad);
      Restored r = Restore(dir.File("bad"));
      if (r == nullptr) {
        ++refused;
        continue;
      }
      ++restored;
      EXPECT_EQ(CheckSampleRecords(r.get(), d.size, layout), "") << "byte " << at << " ^ " << +flip;
    }
  }
  // Some refusals are required; the number of damaged tables that still restored is only recorded,
  // since each of those was checked above.
  EXPECT_GT(refused, 0);
  RecordProperty("restored", restored);
}

// What is restored is an arena: its header is all there and describes the restored bytes.
TEST(RestoreDump, ArenaHeaderMustDescribeTheRestoredBytes) {
  TempDir dir;
  using R = dump::Refusal;
  struct Case {
    std::string what;
    uint64_t size;
    std::function<void(std::string &)> edit;  // of the plain arena bytes
    R reason;
  };
  const auto none = [](std::string &) {};
  const Case cases[] = {
      {"one byte", 1, none, R::kDataSizeBelowHeader},
      {"one byte short of a header", 55, none, R::kDataSizeBelowHeader},
      {"a header alone", 56, none, R::kNone},
      {"magic 12344", 300, [](std::string &p) { EncodeFixed32(p.data() + 4, 12344); }, R::kArenaMagic},
      {"magic 0", 300, [](std::string &p) { EncodeFixed32(p.data() + 4, 0); }, R::kArenaMagic},
      {"arena_size one less", 300, [](std::string &p) { EncodeFixed64(p.data() + 8, 299); }, R::kArenaSize},
      {"arena_size one more", 300, [](std::string &p) { EncodeFixed64(p.data() + 8, 301); }, R::kArenaSize},
      {"arena_size 0", 300, [](std::string &p) { EncodeFixed64(p.data() + 8, 0); }, R::kArenaSize},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Below 56 bytes there is no room for a header, so filler is used; such a size is refused
    // before a buffer is allocated.
    std::string plain = c.size >= BRP_ARENA_HEADER_SIZE ? HeaderedPlain(c.size) : std::string(c.size, 'x');
    // The edit comes before MakeDumpImage, so the checksum matches the edited bytes and the
    // refusal comes from the header check and not from kChecksum.
    c.edit(plain);
    rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(MakeDumpImage(plain, {})));
    if (c.reason == R::kNone) {
      EXPECT_NE(Restore(dir.File("d")), nullptr);
    } else {
      ExpectRefused(dir.File("d"), c.reason);
    }
  }
}

// A plain arena whose stored form ends in `zeros` zero bytes, so that a file missing them is
// restored to the same arena. Its header is that of an arena of the whole size: stored bytes
// are free to choose, and the header's are the scrambled header.
std::string PlainEndingInStoredZeros(size_t stored_bytes, size_t zeros) {
  // Works backwards from the stored form. A stored byte depends only on bytes at or before it, so
  // the 56 header bytes can be scrambled alone and remain right whatever follows. Filler then
  // takes the stored form to stored_bytes, zeros complete it, and unscrambling the whole gives the
  // plain arena. The header is made for the full size, 500 for 400 + 100, or the restored arena
  // would fail the size check. stored_bytes must be at least 56.
  std::string stored = HeaderedPlain(stored_bytes + zeros).substr(0, BRP_ARENA_HEADER_SIZE);
  dump::Scramble(reinterpret_cast<uint8_t *>(stored.data()), stored.size(), ZELT_DUMP_KEY);
  for (size_t i = stored.size(); i < stored_bytes; ++i) stored += static_cast<char>(i * 13 + 5);
  stored.append(zeros, '\0');
  rules::DumpImage tmp;
  tmp.data = stored;
  return PlainData(tmp);
}

TEST(RestoreDump, MissingBytesOfAModestlyShortFileAreZeroAndChecked) {
  TempDir dir;
  // One to three zeros surround the reach of the two predecessors in the formula. 400 of 800 is
  // exactly half missing, the most that is accepted; the next test has 401 of 801 missing.
  for (size_t zeros : {size_t{1}, size_t{2}, size_t{3}, size_t{100}, size_t{400}}) {
    const std::string plain = PlainEndingInStoredZeros(400, zeros);
    rules::DumpImage image = MakeDumpImage(plain, {{64, 10}});
    // Confirms that scrambling the plain bytes again gives the zeros, so cutting them off below
    // removes nothing that the restorer does not supply itself.
    ASSERT_EQ(image.data.substr(400), std::string(zeros, '\0'));
    image.data.resize(400);  // the file ends early
    rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(image));
    Restored r = Restore(dir.File("d"));
    ASSERT_NE(r, nullptr) << zeros;
    std::string expect = plain;
    EncodeFixed64(expect.data() + 64, reinterpret_cast<uintptr_t>(r.get()) + 10);
    EXPECT_EQ(Bytes(r.get(), plain.size()), expect);
    // The missing bytes take part in the check: any other value is refused.
    image.crc ^= 0x80;
    rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(image));
    ExpectRefused(dir.File("d"), dump::Refusal::kChecksum);
  }
}

TEST(RestoreDump, FileMissingMoreThanHalfItsDataIsRefused) {
  TempDir dir;
  // Correct CRC, 400 bytes held, 401 missing.
  const std::string plain = PlainEndingInStoredZeros(400, 401);
  rules::DumpImage image = MakeDumpImage(plain, {});
  image.data.resize(400);
  rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(image));
  ExpectRefused(dir.File("d"), dump::Refusal::kDataMostlyMissing);
}

TEST(RestoreDump, AbsurdDataSizeAllocatesNothing) {
  TempDir dir;
  // A peak also shows a buffer that was allocated and freed again during a refused restore.
  const uint64_t peak = PeakVirtualBytes();
  using R = dump::Refusal;
  // 2^31 is the first size over the limit. 0x7FFFFFFF, one less, passes the limit and is refused
  // because the file holds only 300 data bytes.
  const std::pair<uint64_t, R> cases[] = {
      {uint64_t{1} << 31, R::kDataSizeLimit},
      {uint64_t{1} << 40, R::kDataSizeLimit},
      {UINT64_MAX, R::kDataSizeLimit},
      {uint64_t{0x7FFFFFFF}, R::kDataMostlyMissing},
      {uint64_t{1} << 30, R::kDataMostlyMissing},
  };
  for (const auto &[size, reason] : cases) {
    SCOPED_TRACE(size);
    rules::DumpImage image = SmallImage();
    image.data_size = size;
    rules::WriteFile(dir.File("d"), rules::SerializeDumpImage(image));
    ExpectRefused(dir.File("d"), reason);
  }
  // The margin of 256 MiB is a quarter of the smallest size claimed above (2^30), so allocating
  // for any one of the cases would exceed it, while small allocations by the test do not.
  EXPECT_LT(PeakVirtualBytes(), peak + (uint64_t{256} << 20));
}

}  // namespace
}  // namespace zelt::testing
