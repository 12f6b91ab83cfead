// Arena dump file: writing an arena with the pointers found by comparing it with its
// twin, and restoring it into a fresh heap buffer at any address (released with free).
//
// File layout (little-endian, nothing aligned; the records are declared in zelt/storage.h):
//
//   OFFSET                SIZE              DESCRIPTION
//   0                     1                 tag, 28
//   1                     8                 data_size, the arena's arena_size; never 0
//   9                     4                 crc of the arena as it was in memory; never 0
//   13                    8                 reloc_count
//   21                    16 * reloc_count  relocation_entry {pos, target}, increasing pos
//   21 + 16 * reloc_count data_size         the arena bytes, scrambled (dump_scramble.h)
//
// Restoring costs one pass over the file: the data are read in cache-sized pieces, and each piece
// is unscrambled, checksummed and relocated while it is in the cache.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "shared-storage/arena_check.h"
#include "shared-storage/dump_reader.h"
#include "shared-storage/dump_scramble.h"
#include "shared-storage/dumper_internal.h"
#include "util/coding.h"
#include "util/raii.h"
#include "zelt/storage.h"
#include "shared-storage/crc32_internal.h"

namespace zelt::dump {
namespace {

// A pointer field starts at most this many bytes before the first byte that differs.
constexpr uint64_t kMaxLead = 6;
// Relocation entries written per call.
constexpr size_t kEntryBatch = 512;

// The pointer scan: where A and T differ, the first candidate word starting 0 to 6 bytes
// earlier that ends strictly before the arena's end and holds a value inside A is a pointer.
// Calls visit(pos, target) for each, in increasing pos, and returns their number. Runs of equal
// 8-byte words are skipped a word at a time.
template <typename Visit>
uint64_t ScanPointers(const uint8_t *a, const uint8_t *t, uint64_t size, Visit &&visit) {
  const uint64_t lo = reinterpret_cast<uintptr_t>(a);
  const uint64_t hi = lo + size;
  uint64_t count = 0;
  uint64_t o = 0;
  while (o < size) {
    while (o + 8 <= size && DecodeFixed64(a + o) == DecodeFixed64(t + o)) o += 8;
    if (o >= size) break;
    if (a[o] == t[o]) {
      ++o;
      continue;
    }
    bool found = false;
    for (uint64_t e = 0; e <= kMaxLead && e <= o; ++e) {
      const uint64_t w = o - e;
      if (w + 8 >= size) continue;
      const uint64_t v = DecodeFixed64(a + w);
      if (v >= lo && v < hi) {
        visit(w, v - lo);
        ++count;
        o = w + 8;
        found = true;
        break;
      }
    }
    if (!found) ++o;
  }
  return count;
}

void WriteEntries(FILE *f, const uint8_t *a, const uint8_t *t, uint64_t size) {
  relocation_entry batch[kEntryBatch];
  size_t used = 0;
  ScanPointers(a, t, size, [&](uint64_t pos, uint64_t target) {
    batch[used++] = relocation_entry{pos, target};
    if (used == kEntryBatch) {
      std::fwrite(batch, sizeof batch[0], used, f);
      used = 0;
    }
  });
  if (used > 0) std::fwrite(batch, sizeof batch[0], used, f);
}

using Buffer = std::unique_ptr<uint8_t, decltype(&std::free)>;

Refusal ArenaRefusal(ArenaFault fault) {
  switch (fault) {
    case ArenaFault::kNone: return Refusal::kNone;
    case ArenaFault::kMagic: return Refusal::kArenaMagic;
    case ArenaFault::kTooSmall:  // the reader refuses these before it allocates
    case ArenaFault::kSize: return Refusal::kArenaSize;
    case ArenaFault::kRover:
    case ArenaFault::kPointerTable: break;  // not checked on a restore
  }
  return Refusal::kArenaMagic;
}

// A buffer for `size` restored bytes, released with free. The restore writes it once, front to
// back, right after it is allocated; on 4 KiB pages half of a large restore would be the
// faults that bring each page in (and clear it). A buffer of at least one huge page is
// therefore aligned to 2 MiB, rounded up to whole huge pages, and offered to transparent huge
// pages; where the kernel has them off or refuses the advice, it stays on small pages and
// works the same. Only the pages the reads touch are ever backed.
uint8_t *AllocateRestoreBuffer(uint64_t size) {
  constexpr uint64_t kHugePage = uint64_t{2} << 20;
  if (size < kHugePage) return static_cast<uint8_t *>(std::malloc(size));
  const uint64_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
  void *p = nullptr;
  if (posix_memalign(&p, kHugePage, rounded) != 0) return nullptr;
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return static_cast<uint8_t *>(p);
}

// The steps after the header: allocate, read and check the data, relocate, and check that the
// arena's header describes the buffer it was restored into (its addresses are checked where
// they are read: ArenaPointerWithNumber).
Refusal RestoreData(FILE *f, const DumpLayout &layout, uint8_t key, Buffer *out) {
  // The reader bounds data_size by the file's size.
  Buffer buf(AllocateRestoreBuffer(layout.data_size), &std::free);
  if (!buf) return Refusal::kAlloc;
  if (const Refusal r = LoadAndRelocate(f, layout, key, buf.get()); r != Refusal::kNone) return r;
  const ArenaFault fault = CheckArenaHeader(buf.get(), layout.data_size);
  if (fault != ArenaFault::kNone) return ArenaRefusal(fault);
  *out = std::move(buf);
  return Refusal::kNone;
}

// The dump at `path`, relative to the directory `dirfd` (AT_FDCWD: the working directory).
Refusal Restore(int dirfd, const char *path, int key, Buffer *out) {
  if (path == nullptr) return Refusal::kNoPath;
  UniqueFd fd(openat(dirfd, path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Refusal::kOpen;
  UniqueFile f(fdopen(fd.get(), "rb"));
  if (!f) return Refusal::kOpen;
  fd.Release();
  DumpLayout layout;
  if (const Refusal r = ReadLayout(f.get(), &layout); r != Refusal::kNone) return r;
  return RestoreData(f.get(), layout, static_cast<uint8_t>(key & 0xFF), out);
}

}  // namespace

void *RestoreDumpWithReason(const char *path, int key, Refusal *reason) {
  Buffer buf(nullptr, &std::free);
  *reason = Restore(AT_FDCWD, path, key, &buf);
  return buf.release();
}

void *RestoreDumpAt(int dirfd, const char *name, int key) {
  Buffer buf(nullptr, &std::free);
  Restore(dirfd, name, key, &buf);
  return buf.release();
}

}  // namespace zelt::dump

using zelt::UniqueFile;

// Write errors are ignored: only a file that cannot be created is a failure.
extern "C" int brp_dump_area(void *arena, void *twin, const char *path, int key) {
  const uint64_t size = brp_get_region_size(arena);
  if (size == 0) return 0;
  UniqueFile f(std::fopen(path, "wbe"));
  if (!f) return -1;
  auto *a = static_cast<uint8_t *>(arena);
  const auto *t = static_cast<const uint8_t *>(twin);
  const auto k = static_cast<uint8_t>(key & 0xFF);

  dump_header h;
  h.tag = BRP_DUMP_TAG;
  h.data_size = size;
  h.crc = zelt::crc32::DumpCrc32(0, a, size);
  h.reloc_count =
      t != nullptr ? zelt::dump::ScanPointers(a, t, size, [](uint64_t, uint64_t) {}) : 0;
  std::fwrite(&h, sizeof h, 1, f.get());
  if (t != nullptr) zelt::dump::WriteEntries(f.get(), a, t, size);

  // The arena is scrambled in place and written whole; XORing the key once more leaves its
  // first two bytes as they were and the rest unusable (the arena is not used after a dump).
  zelt::dump::Scramble(a, size, k);
  std::fwrite(a, 1, size, f.get());
  for (uint64_t i = 0; i < size; ++i) a[i] ^= k;
  return 0;
}

extern "C" void *brp_restore_dump(const char *path, int key) {
  zelt::dump::Refusal ignored;
  return zelt::dump::RestoreDumpWithReason(path, key, &ignored);
}

extern "C" int stat_wrap(const char *path, struct stat *st) { return stat(path, st); }
