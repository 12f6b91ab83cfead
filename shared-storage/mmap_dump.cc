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
// middle, leaves tag 0. The loader refuses a file shorter than header_size + data_size (touching
// the missing part of such a mapping would fault), checked with fstat before anything is mapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/raii.h"
#include "shared-storage/dump_reader.h"
#include "util/coding.h"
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
bool FillMapping(FILE *d, const DumpLayout &layout, uint8_t *m, size_t total) {
  uint8_t *data = m + kHeaderSize;
  if (!LoadData(d, layout, static_cast<uint8_t>(ZELT_DUMP_KEY), data)) return false;
  if (!ApplyRelocations(d, layout, data)) return false;
  if (msync(m, total, MS_SYNC) != 0) {
    std::perror("msync()");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace zelt::dump

using zelt::UniqueFd;
using zelt::UniqueFile;

extern "C" int brp_create_mmap_dump(const char *dump_path, const char *mmap_path) {
  UniqueFile d(std::fopen(dump_path, "rbe"));
  if (!d) return -1;
  zelt::dump::DumpLayout layout;
  if (!zelt::dump::ReadLayout(d.get(), &layout)) return -1;

  UniqueFd out(open(mmap_path, O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  if (out.get() < 0) {
    std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
    return -1;
  }
  // An existing file is reused: first make it one the loader refuses.
  static const uint8_t kNoTag[4] = {0, 0, 0, 0};
  if (pwrite(out.get(), kNoTag, sizeof kNoTag, 0) != static_cast<ssize_t>(sizeof kNoTag)) {
    std::perror("pwrite()");
    return -1;
  }
  const uint64_t total = zelt::dump::kHeaderSize + layout.data_size;  // data_size < 2^31
  if (ftruncate(out.get(), static_cast<off_t>(total)) != 0) {
    std::perror("ftruncate()");
    return -1;
  }
  void *mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, out.get(), 0);
  if (mapping == MAP_FAILED) {
    std::perror("mmap()");
    return -1;
  }
  out.Close();  // the mapping stays

  // Bytes 4 to 7 are not written. The tag stays 0 until the data are complete.
  auto *m = static_cast<uint8_t *>(mapping);
  zelt::EncodePointer(m + offsetof(mmapdumpfile, mmap_ptr), m);
  zelt::EncodeFixed64(m + offsetof(mmapdumpfile, header_size), zelt::dump::kHeaderSize);
  zelt::EncodeFixed64(m + offsetof(mmapdumpfile, data_size), layout.data_size);
  const bool ok = zelt::dump::FillMapping(d.get(), layout, m, total);
  if (ok) zelt::EncodeFixed32(m + offsetof(mmapdumpfile, tag), BRP_MMAP_DUMP_TAG);
  zelt::dump::UnmapReporting(m, total);
  return ok ? 0 : -1;
}

extern "C" void *brp_restore_mmap_dump(const char *path, brp_release_fn *release) {
  if (path == nullptr) return nullptr;
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  mmapdumpfile h;
  if (!zelt::dump::ReadAt(fd.get(), &h, sizeof h, 0)) return nullptr;
  if (h.mmap_ptr == 0 || h.tag != BRP_MMAP_DUMP_TAG) return nullptr;
  // The converter writes only header_size 32 and a data_size above 0, and a
  // file shorter than the mapping would fault when its missing part is touched.
  if (h.header_size != zelt::dump::kHeaderSize || h.data_size == 0) return nullptr;
  if (h.data_size > SIZE_MAX - h.header_size) return nullptr;
  const uint64_t total = h.header_size + h.data_size;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < total)
    return nullptr;

  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(h.mmap_ptr));
  // The address is only a hint: MAP_FIXED would replace whatever is mapped there.
  void *got = mmap(want, total, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
  if (got == MAP_FAILED) {
    std::perror("mmap()");
    return nullptr;
  }
  fd.Close();
  // The arena's pointers are absolute for this one address; anywhere else they are wrong.
  if (got != want) {
    zelt::dump::UnmapReporting(got, total);
    return nullptr;
  }
  if (release != nullptr) *release = mmapdumpfile_free;
  return static_cast<uint8_t *>(got) + zelt::dump::kHeaderSize;
}

extern "C" void mmapdumpfile_free(void *arena) {
  if (arena == nullptr) return;
  uint8_t *m = static_cast<uint8_t *>(arena) - zelt::dump::kHeaderSize;
  const uint64_t total = zelt::DecodeFixed64(m + offsetof(mmapdumpfile, header_size)) +
                         zelt::DecodeFixed64(m + offsetof(mmapdumpfile, data_size));
  zelt::dump::UnmapReporting(m, total);
}
