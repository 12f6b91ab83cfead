/*
 * Gives storage tests repeatable arenas, record chains and dump images, plus queries about the
 * running process. Names, sizes and payload bytes depend on the layout and the record index, not
 * on addresses, so two builds into twin arenas differ in their records only by pointers, and the
 * checker recomputes what it expects. The size prediction and the builder share the same helpers
 * and must change together. For hand-made images, pointers go into the plain bytes first;
 * checksumming and scrambling come last.
 */
#include "testing/arena_fixture.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shared-storage/crc32_internal.h"
#include "shared-storage/dump_scramble.h"
#include "util/coding.h"

namespace zelt::testing {
namespace {

constexpr uint64_t kPage = 4096;

uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Deterministic payload sizes and bytes: a small xorshift generator per record.
struct Rng {
  uint64_t s;
  // The added constant gives seed 0 a nonzero state; from zero the shifts and XORs would yield
  // zero forever.
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Seed and index fill separate halves of the generator's seed, so distinct pairs start from
// distinct seeds. Both bounds are inclusive: 1 and 64 give a span of 64 and sizes 1 + (0..63).
// max_payload must not be below min_payload: 5 and 4 would make the span 0 and the remainder a
// division by zero.
uint32_t PayloadSize(const SampleLayout &layout, uint32_t index) {
  Rng rng(uint64_t{layout.seed} << 32 | index);
  const uint32_t span = layout.max_payload - layout.min_payload + 1;
  return layout.min_payload + static_cast<uint32_t>(rng.Next() % span);
}

// The XOR starts a different stream from the one PayloadSize uses for the same record. n only
// decides where the stream stops, not which bytes it yields.
void FillPayload(const SampleLayout &layout, uint32_t index, uint8_t *out, uint32_t n) {
  Rng rng((uint64_t{layout.seed} << 32 | index) ^ 0xA5A5A5A5ull);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng.Next() >> 24);
}

std::string NameOf(uint32_t index) { return "record-" + std::to_string(index); }

// Counts the three blocks BuildSampleRecords allocates per record, each behind a block header: the
// struct, the name with its NUL, and the payload. No alignment padding is included, so the sum is
// exact only while the allocator adds none.
uint64_t RecordBytes(const SampleLayout &layout, uint32_t index) {
  return 3 * BRP_BLOCK_HEADER_SIZE + sizeof(sample_record) + NameOf(index).size() + 1 +
         PayloadSize(layout, index);
}

}  // namespace

// ---- TwinArenas --------------------------------------------------------------------------------

TwinArenas::TwinArenas(uint64_t size, TwinPlacement placement) : size_(size) {
  // For 10000 bytes the distance is 12288 + 4096 + 291 = 16675, which is 35 past a multiple of
  // 256. Since 0 selects this default, the second arena cannot be placed at the base itself.
  if (placement.second_offset == 0)
    placement.second_offset = placement.first_offset + RoundUp(size, kPage) + kPage + 0x123;
  const uint64_t end = std::max(placement.first_offset, placement.second_offset) + size;
  const bool overlap = placement.first_offset < placement.second_offset + size &&
                       placement.second_offset < placement.first_offset + size;
  if (overlap) throw std::invalid_argument("twin arenas overlap");
  // The extra alignment unit leaves room to move the base up to the next 16 MiB boundary wherever
  // mmap puts the mapping.
  mapping_size_ = RoundUp(end, kPage) + kTwinBaseAlignment;
  mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping_ == MAP_FAILED) throw std::runtime_error("mmap of twin arenas failed");
  const uint64_t base = RoundUp(reinterpret_cast<uintptr_t>(mapping_), kTwinBaseAlignment);
  first_ = reinterpret_cast<void *>(base + placement.first_offset);
  second_ = reinterpret_cast<void *>(base + placement.second_offset);
  // An object whose constructor throws gets no destructor call, so the mapping has to be released
  // here.
  if (brp_malloc_init2(first_, size) != 0 || brp_malloc_init2(second_, size) != 0) {
    munmap(mapping_, mapping_size_);
    throw std::invalid_argument("twin arena too small");
  }
}

TwinArenas::~TwinArenas() { munmap(mapping_, mapping_size_); }

bool TwinArenas::Build(const std::function<bool(void *arena)> &build) {
  // Both calls finish before the results are combined, so the second arena is built even when the
  // first fails.
  const bool a = build(first_);
  const bool b = build(second_);
  return a && b;
}

int TwinArenas::Dump(const std::string &path, int key) {
  return brp_dump_area(first_, second_, path.c_str(), key);
}

// ---- sample records ----------------------------------------------------------------------------

uint64_t SampleArenaBytes(const SampleLayout &layout) {
  uint64_t total = BRP_ARENA_HEADER_SIZE + BRP_BLOCK_HEADER_SIZE + 8;  // header, pointer table
  for (uint32_t i = 0; i < layout.count; ++i) total += RecordBytes(layout, i);
  return total;
}

SampleLayout SampleLayoutFilling(uint64_t arena_size, uint32_t min_payload, uint32_t max_payload,
                             uint32_t seed) {
  SampleLayout layout{0, min_payload, max_payload, seed};
  uint64_t total = SampleArenaBytes(layout);
  // The next record's index equals the current count. Totals only grow, so the first record that
  // does not fit ends the search. RecordBytes does not read count, so raising it inside the call
  // leaves the result alone.
  while (total + RecordBytes(layout, layout.count) <= arena_size)
    total += RecordBytes(layout, layout.count++);
  return layout;
}

// Slot 0 adds one pointer and the last record's empty next takes one away, so 16 records give 2 +
// 48 = 50.
uint64_t SamplePointerCount(const SampleLayout &layout) {
  // rover and pointer_table, then slot 0 and each record's fields.
  return layout.count == 0 ? 2 : 2 + 3 * uint64_t{layout.count};
}

bool BuildSampleRecords(void *arena, const SampleLayout &layout) {
  if (brp_make_pointers_table(arena, 1) != 0) return false;
  uint8_t *previous = nullptr;
  for (uint32_t i = 0; i < layout.count; ++i) {
    auto *rec = static_cast<uint8_t *>(brp_malloc(arena, sizeof(sample_record)));
    char *name = brp_strdup(arena, NameOf(i).c_str());
    const uint32_t n = PayloadSize(layout, i);
    auto *payload = static_cast<uint8_t *>(brp_malloc(arena, n));
    if (rec == nullptr || name == nullptr || payload == nullptr) return false;
    FillPayload(layout, i, payload, n);
    // next starts as 0 and is patched in the following iteration, once that record has an address.
    // The last record keeps the 0, which CheckSampleRecords expects to read as null.
    sample_record r{0, 0, 0, i, n};
    std::memcpy(rec, &r, sizeof r);
    EncodePointer(rec + offsetof(sample_record, name), name);
    EncodePointer(rec + offsetof(sample_record, payload), payload);
    if (previous == nullptr)
      brp_set_pointer_to_number(arena, 0, rec);
    else
      EncodePointer(previous + offsetof(sample_record, next), rec);
    previous = rec;
  }
  return true;
}

std::string CheckSampleRecords(const void *arena, uint64_t size, const SampleLayout &layout) {
  const auto *lo = static_cast<const uint8_t *>(arena);
  // Comparing the offset with size - n avoids an addition that could wrap. With size 100 and n 32,
  // offsets up to 68 pass; a null pointer fails the first comparison.
  auto inside = [&](const uint8_t *p, uint64_t n) {
    return p >= lo && n <= size && static_cast<uint64_t>(p - lo) <= size - n;
  };
  const auto *rec =
      static_cast<const uint8_t *>(brp_get_pointer_with_number(const_cast<void *>(arena), 0));
  std::vector<uint8_t> expect;
  for (uint32_t i = 0; i < layout.count; ++i) {
    const std::string at = "record " + std::to_string(i) + ": ";
    // A chain that ends early is caught here: a null next in record 2 is reported as record 3
    // outside the arena.
    if (!inside(rec, sizeof(sample_record))) return at + "pointer outside the arena";
    sample_record r;
    std::memcpy(&r, rec, sizeof r);
    if (r.index != i) return at + "index " + std::to_string(r.index);
    // The stored size must match before it is used to size `expect` and bound the payload
    // comparison.
    if (r.payload_size != PayloadSize(layout, i)) return at + "payload size";
    const std::string name = NameOf(i);
    const auto *name_p = DecodePointer<const uint8_t>(rec + offsetof(sample_record, name));
    // Including the NUL keeps a stored "record-12" from passing as "record-1".
    if (!inside(name_p, name.size() + 1) || std::memcmp(name_p, name.c_str(), name.size() + 1) != 0)
      return at + "name";
    const auto *payload = DecodePointer<const uint8_t>(rec + offsetof(sample_record, payload));
    expect.resize(r.payload_size);
    FillPayload(layout, i, expect.data(), r.payload_size);
    if (!inside(payload, r.payload_size) ||
        std::memcmp(payload, expect.data(), r.payload_size) != 0)
      return at + "payload";
    const auto *next = DecodePointer<const uint8_t>(rec + offsetof(sample_record, next));
    if (i + 1 == layout.count && next != nullptr) return at + "the last record has a next";
    rec = next;
  }
  return "";
}

// ---- dump images -------------------------------------------------------------------------------

std::string HeaderedPlain(uint64_t size) {
  std::string plain(size, '\0');
  for (size_t i = BRP_ARENA_HEADER_SIZE; i < plain.size(); ++i) {
    plain[i] = static_cast<char>(i * 7 + 1);
  }
  EncodeFixed32(plain.data() + 4, 12345);
  EncodeFixed64(plain.data() + 8, size);
  return plain;
}

// Each store covers 8 bytes, so pos + 8 must not exceed the size of `plain`. Entry {0, 3} puts
// 0x7f3a12345003 at offset 0. Call it before MakeDumpImage, which checksums and scrambles the
// bytes as it finds them.
void StoreDumpedPointers(std::string *plain, const std::vector<relocation_entry> &entries) {
  for (const relocation_entry &e : entries) {
    const uint64_t pos = e.pos, target = e.target;
    EncodeFixed64(plain->data() + pos, kImageDumpedBase + target);
  }
}

rules::DumpImage MakeDumpImage(const std::string &plain, const std::vector<relocation_entry> &entries,
                        int key) {
  rules::DumpImage image;
  image.data_size = plain.size();
  // Taken over the plain bytes, before scrambling, so the checksum does not depend on the key.
  image.crc = zelt::crc32::DumpCrc32(0, plain.data(), plain.size());
  image.reloc_count = entries.size();
  image.entries = entries;
  image.data = plain;
  zelt::dump::Scramble(reinterpret_cast<uint8_t *>(image.data.data()), image.data.size(),
                       static_cast<uint8_t>(key));
  return image;
}

std::string PlainData(const rules::DumpImage &image, int key) {
  std::string plain = image.data;
  zelt::dump::Unscramble(reinterpret_cast<uint8_t *>(plain.data()), plain.size(),
                         static_cast<uint8_t>(key));
  return plain;
}

// ---- what the process holds ---------------------------------------------------------------------

namespace {
bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

bool ProcessHasOpen(const std::string &path) {
  struct stat want;
  if (stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat st;
    // stat follows the /proc link to the open file itself, so a descriptor opened through another
    // hard link matches too.
    if (stat(entry.path().c_str(), &st) == 0 && SameFile(st, want)) return true;
  }
  return false;
}

// A mapping matches by device and inode, or by the path the kernel shows for it.
bool ProcessHasMapped(const std::string &path) {
  struct stat want;
  if (stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  const std::string canonical = std::filesystem::canonical(path, ec).string();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset dev inode path
    std::istringstream in(line);
    std::string range, perms, offset, dev;
    unsigned long long inode = 0;
    in >> range >> perms >> offset >> dev >> inode;
    std::string shown;
    std::getline(in >> std::ws, shown);
    // Without the empty check, a failed canonical() would match the first mapping that shows no
    // path.
    if (!canonical.empty() && shown == canonical) return true;
    unsigned dev_major = 0, dev_minor = 0;
    // The device is hexadecimal major:minor, so "fd:10" means 253 and 16.
    if (std::sscanf(dev.c_str(), "%x:%x", &dev_major, &dev_minor) != 2) continue;
    if (inode == static_cast<unsigned long long>(want.st_ino) && dev_major == major(want.st_dev) &&
        dev_minor == minor(want.st_dev))
      return true;
  }
  return false;
}

bool ProcessHasMappingIn(uint64_t addr, uint64_t len) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &lo, &hi) != 2) continue;
    // Both ranges exclude their end: a mapping 1000-3000 misses addr 0x3000 but meets addr 0x2fff
    // with len 1. addr + len must not wrap.
    if (lo < addr + len && addr < hi) return true;
  }
  return false;
}

uint64_t PeakVirtualBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "VmPeak: %llu kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

}  // namespace zelt::testing
