// Mapped dump file: an arena already unscrambled and relocated for one fixed address,
// loaded with a single mmap at that address.
//
// File layout (little-endian; the header is struct mmapdumpfile in zelt/storage.h):
//
//   OFFSET  SIZE       DESCRIPTION
//   0       4          tag, 28
//   4       4          not written by the converter, not read
//   8       8          mmap_ptr: the file's mapping when it was made; the arena is at mmap_ptr + 32
//   16      8          header_size, 32
//   24      8          data_size
//   32      data_size  the arena, plain, with absolute pointers
//
// A converted file is either complete or refused by the loader: the converter clears the tag
// before it writes anything else, writes the data and relocations, syncs them to the file, and
// only then stores the tag 28. A conversion that fails at any step, or a process that dies in the
// middle, leaves tag 0. The file is written beside the output path, under a name of its own in
// the same directory, and renamed over the path when the conversion ends: a process that has the
// old file mapped keeps reading the old file's pages (a file truncated or rewritten in place
// would make its mapping fault), and one that opens the path reads the old file or the new one.
// The new file takes the old one's mode and owner. A conversion that fails once its output
// exists still puts it in place, refused (tag 0, or too short for a header), so that an older
// mapped form is not read beside the dump that was to replace it; one that fails before, on the
// dump file, leaves the path as it was. The loader refuses a file shorter than header_size + data_size (touching
// the missing part of such a mapping would fault), checked with fstat before anything is mapped.
// The data have no checksum, and the header's address is only the file's word: after mapping,
// the arena's own header must agree with the mapping (its size, and the two addresses it keeps
// pointing into it), so that a file moved to another free address, or one whose data_size is
// smaller than the arena it holds, is refused.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "shared-storage/arena_check.h"
#include "shared-storage/dump_reader.h"
#include "shared-storage/mmap_dump_internal.h"
#include "util/coding.h"
#include "util/raii.h"
#include "zelt/storage.h"

namespace zelt::dump {
namespace {

constexpr uint64_t kHeaderSize = BRP_MMAP_DUMP_HEADER_SIZE;

void UnmapReporting(void *p, size_t len) {
  if (munmap(p, len) != 0) std::perror("munmap()");
}

bool ReadAt(int fd, void *buf, size_t len, off_t offset) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    const ssize_t got = pread(fd, p, len, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    len -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Steps 6 to 8 of the conversion into the shared mapping `m` of `total` bytes, then the sync that
// must precede the tag.
Refusal FillMapping(FILE *d, const DumpLayout &layout, uint8_t *m, size_t total) {
  uint8_t *data = m + kHeaderSize;
  const uint8_t key = static_cast<uint8_t>(ZELT_DUMP_KEY);
  if (const Refusal r = LoadData(d, layout, key, data); r != Refusal::kNone) return r;
  if (const Refusal r = ApplyRelocations(d, layout, data); r != Refusal::kNone) return r;
  if (msync(m, total, MS_SYNC) != 0) {
    std::perror("msync()");
    return Refusal::kOutputSync;
  }
  return Refusal::kNone;
}

// Makes the open output fd a file the loader refuses, gives it its `total` bytes and maps it
// shared at *m.
Refusal SizeAndMap(int fd, uint64_t total, uint8_t **m) {
  static const uint8_t kNoTag[4] = {0, 0, 0, 0};
  if (pwrite(fd, kNoTag, sizeof kNoTag, 0) != static_cast<ssize_t>(sizeof kNoTag)) {
    std::perror("pwrite()");
    return Refusal::kOutputUntag;
  }
  if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
    std::perror("ftruncate()");
    return Refusal::kOutputLength;
  }
  void *mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap()");
    return Refusal::kOutputMap;
  }
  *m = static_cast<uint8_t *>(mapping);
  return Refusal::kNone;
}

// The file the conversion writes before it is renamed to mmap_path: a new file of its own in
// the same directory, created with mode 0644 as the umask allows, then given the mode and owner
// of the file at mmap_path when one exists. Its name is in `name`: the directory of mmap_path
// and a short name of its own, not mmap_path with a suffix, so that any output path whose file
// name fits the file system has a temporary name that fits too. -1 with errno set when no such
// file can be created.
constexpr size_t kTempNameSize = 4096;
constexpr int kTempAttempts = 100;

int CreateBeside(const char *mmap_path, char (&name)[kTempNameSize]) {
  static unsigned counter = 0;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
    const char *slash = std::strrchr(mmap_path, '/');
    const int dir_length = slash != nullptr ? static_cast<int>(slash - mmap_path) + 1 : 0;
    const int n = std::snprintf(name, sizeof name, "%.*s.zelt-mmap-%ld-%u.tmp", dir_length,
                                mmap_path, static_cast<long>(getpid()), counter++);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
      errno = ENAMETOOLONG;
      return -1;
    }
    fd = open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  struct stat old;
  if (stat(mmap_path, &old) == 0 && S_ISREG(old.st_mode)) {
    // Only a privileged process can give the file another owner; the mode is set either way.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Neither: the file keeps the converting process's owner and group.
    }
    (void)fchmod(fd, old.st_mode & 07777);
  }
  return fd;
}

// Creates the new output beside mmap_path (its name in `name`, *created set), makes it a file
// the loader refuses, gives it its `total` bytes and maps it shared at *m. The descriptor is
// closed on return; the mapping stays.
Refusal MapOutput(const char *mmap_path, uint64_t total, uint8_t **m, char (&name)[kTempNameSize],
                  bool *created) {
  UniqueFd out(CreateBeside(mmap_path, name));
  if (out.get() < 0) {
    std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
    return Refusal::kOutputOpen;
  }
  *created = true;
  return SizeAndMap(out.get(), total, m);
}

// Renames the output written under `name` over mmap_path, whatever the conversion's result r
// (see the top of the file); a rename that fails removes it.
Refusal PutInPlace(const char *name, const char *mmap_path, Refusal r) {
  if (rename(name, mmap_path) != 0) {
    if (r == Refusal::kNone) {
      std::perror("rename()");
      r = Refusal::kOutputOpen;
    }
    unlink(name);
  }
  return r;
}

Refusal Convert(const char *dump_path, const char *mmap_path) {
  UniqueFile d(std::fopen(dump_path, "rbe"));
  if (!d) return Refusal::kOpen;
  DumpLayout layout;
  if (const Refusal r = ReadLayout(d.get(), &layout); r != Refusal::kNone) return r;
  const uint64_t total = kHeaderSize + layout.data_size;  // data_size < 2^31
  uint8_t *m = nullptr;
  char name[kTempNameSize];
  bool created = false;
  if (const Refusal r = MapOutput(mmap_path, total, &m, name, &created); r != Refusal::kNone) {
    return created ? PutInPlace(name, mmap_path, r) : r;
  }

  // Bytes 4 to 7 are not written. The tag stays 0 until the data are complete.
  EncodePointer(m + offsetof(mmapdumpfile, mmap_ptr), m);
  EncodeFixed64(m + offsetof(mmapdumpfile, header_size), kHeaderSize);
  EncodeFixed64(m + offsetof(mmapdumpfile, data_size), layout.data_size);
  const Refusal r = FillMapping(d.get(), layout, m, total);
  if (r == Refusal::kNone) EncodeFixed32(m + offsetof(mmapdumpfile, tag), BRP_MMAP_DUMP_TAG);
  UnmapReporting(m, total);
  return PutInPlace(name, mmap_path, r);
}

// The header's own fields.
MapRefusal CheckHeader(const mmapdumpfile &h) {
  if (h.mmap_ptr == 0) return MapRefusal::kNoAddress;
  if (h.tag != BRP_MMAP_DUMP_TAG) return MapRefusal::kTag;
  // The converter writes only header_size 32 and a data_size above 0.
  if (h.header_size != kHeaderSize) return MapRefusal::kHeaderSize;
  if (h.data_size == 0) return MapRefusal::kDataSizeZero;
  if (h.data_size > SIZE_MAX - h.header_size) return MapRefusal::kSizeOverflow;
  return MapRefusal::kNone;
}

// A file shorter than the mapping would fault when its missing part is touched.
MapRefusal CheckLength(int fd, uint64_t total) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return MapRefusal::kFileSize;
  if (static_cast<uint64_t>(st.st_size) < total) return MapRefusal::kShortFile;
  return MapRefusal::kNone;
}

// Maps the `total` bytes of fd at the address the header records, and closes fd.
MapRefusal MapAtRecordedAddress(UniqueFd *fd, const mmapdumpfile &h, uint64_t total,
                                uint8_t **arena) {
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(h.mmap_ptr));
  // The address is only a hint: MAP_FIXED would replace whatever is mapped there.
  void *got = mmap(want, total, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd->get(), 0);
  if (got == MAP_FAILED) {
    std::perror("mmap()");
    return MapRefusal::kMap;
  }
  fd->Close();
  // The arena's pointers are absolute for this one address; anywhere else they are wrong.
  if (got != want) {
    UnmapReporting(got, total);
    return MapRefusal::kElsewhere;
  }
  *arena = static_cast<uint8_t *>(got) + kHeaderSize;
  return MapRefusal::kNone;
}

MapRefusal ArenaRefusal(ArenaFault fault) {
  switch (fault) {
    case ArenaFault::kNone: return MapRefusal::kNone;
    case ArenaFault::kTooSmall: return MapRefusal::kArenaTooSmall;
    case ArenaFault::kMagic: return MapRefusal::kArenaMagic;
    case ArenaFault::kSize: return MapRefusal::kArenaSize;
    case ArenaFault::kRover: return MapRefusal::kArenaRover;
    case ArenaFault::kPointerTable: return MapRefusal::kArenaPointerTable;
  }
  return MapRefusal::kArenaMagic;
}

// The mapping of `total` bytes at arena - 32 is released when its arena disagrees with it.
MapRefusal CheckMappedArena(uint8_t *arena, uint64_t data_size, uint64_t total) {
  const ArenaFault fault = CheckArenaAddresses(arena, data_size);
  if (fault == ArenaFault::kNone) return MapRefusal::kNone;
  UnmapReporting(arena - kHeaderSize, total);
  return ArenaRefusal(fault);
}

// The mapped dump at `path`, relative to the directory `dirfd` (AT_FDCWD: the working directory).
MapRefusal Map(int dirfd, const char *path, uint8_t **arena) {
  if (path == nullptr) return MapRefusal::kNoPath;
  UniqueFd fd(openat(dirfd, path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return MapRefusal::kOpen;
  mmapdumpfile h;
  if (!ReadAt(fd.get(), &h, sizeof h, 0)) return MapRefusal::kHeaderRead;
  if (const MapRefusal r = CheckHeader(h); r != MapRefusal::kNone) return r;
  const uint64_t total = h.header_size + h.data_size;
  if (const MapRefusal r = CheckLength(fd.get(), total); r != MapRefusal::kNone) return r;
  uint8_t *mapped = nullptr;
  if (const MapRefusal r = MapAtRecordedAddress(&fd, h, total, &mapped); r != MapRefusal::kNone) {
    return r;
  }
  if (const MapRefusal r = CheckMappedArena(mapped, h.data_size, total); r != MapRefusal::kNone) {
    return r;
  }
  *arena = mapped;
  return MapRefusal::kNone;
}

}  // namespace

int CreateMmapDumpWithReason(const char *dump_path, const char *mmap_path, Refusal *reason) {
  *reason = Convert(dump_path, mmap_path);
  return *reason == Refusal::kNone ? 0 : -1;
}

void *MapDumpWithReason(const char *path, brp_release_fn *release, MapRefusal *reason) {
  uint8_t *arena = nullptr;
  *reason = Map(AT_FDCWD, path, &arena);
  if (*reason != MapRefusal::kNone) return nullptr;
  if (release != nullptr) *release = mmapdumpfile_free;
  return arena;
}

void *MapDumpAt(int dirfd, const char *name, brp_release_fn *release) {
  uint8_t *arena = nullptr;
  if (Map(dirfd, name, &arena) != MapRefusal::kNone) return nullptr;
  if (release != nullptr) *release = mmapdumpfile_free;
  return arena;
}

}  // namespace zelt::dump

extern "C" int brp_create_mmap_dump(const char *dump_path, const char *mmap_path) {
  zelt::dump::Refusal ignored;
  return zelt::dump::CreateMmapDumpWithReason(dump_path, mmap_path, &ignored);
}

extern "C" void *brp_restore_mmap_dump(const char *path, brp_release_fn *release) {
  zelt::dump::MapRefusal ignored;
  return zelt::dump::MapDumpWithReason(path, release, &ignored);
}

extern "C" void mmapdumpfile_free(void *arena) {
  if (arena == nullptr) return;
  uint8_t *m = static_cast<uint8_t *>(arena) - zelt::dump::kHeaderSize;
  const uint64_t total = zelt::DecodeFixed64(m + offsetof(mmapdumpfile, header_size)) +
                         zelt::DecodeFixed64(m + offsetof(mmapdumpfile, data_size));
  zelt::dump::UnmapReporting(m, total);
}
