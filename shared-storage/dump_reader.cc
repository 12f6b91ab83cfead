#include "shared-storage/dump_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "shared-storage/dump_scramble.h"
#include "util/coding.h"
#include "shared-storage/crc32_internal.h"
#include "shared-storage/region_format.h"

namespace zelt::dump {
namespace {

// Piece of the data read, unscrambled and checksummed while it is in the cache.
constexpr size_t kPiece = 256 * 1024;
// Relocation entries read per call.
constexpr size_t kEntryBatch = 512;

bool FileSize(FILE *f, uint64_t *size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The header's own fields.
Refusal CheckFields(const dump_header &h) {
  if (h.tag != BRP_DUMP_TAG) return Refusal::kTag;
  if (h.data_size == 0) return Refusal::kDataSizeZero;
  if (h.crc == 0) return Refusal::kCrcZero;
  if (h.data_size > BRP_DUMP_MAX_DATA_SIZE) return Refusal::kDataSizeLimit;
  // Every caller reads the arena header of what is restored.
  if (h.data_size < kArenaHeaderSize) return Refusal::kDataSizeBelowHeader;
  return Refusal::kNone;
}

// The header against the size of a file that holds at least the header; sets *data_offset.
// The fields are copied out first: the header is packed, and std::min takes references.
Refusal CheckFits(const dump_header &h, uint64_t file_size, uint64_t *data_offset) {
  const uint64_t data_size = h.data_size;
  const uint64_t reloc_count = h.reloc_count;
  if (reloc_count > (file_size - sizeof h) / sizeof(relocation_entry)) {
    return Refusal::kRelocCount;
  }
  *data_offset = sizeof h + reloc_count * sizeof(relocation_entry);
  const uint64_t in_file = std::min(file_size - *data_offset, data_size);
  if (in_file == 0) return Refusal::kNoData;
  if (data_size - in_file > in_file) return Refusal::kDataMostlyMissing;
  return Refusal::kNone;
}

}  // namespace

Refusal ReadLayout(FILE *f, DumpLayout *layout) {
  dump_header h;
  if (std::fread(&h, 1, sizeof h, f) != sizeof h) return Refusal::kHeaderRead;
  if (const Refusal r = CheckFields(h); r != Refusal::kNone) return r;
  // Shorter than what was just read only when the file shrank under the reader.
  uint64_t file_size;
  if (!FileSize(f, &file_size) || file_size < sizeof h) return Refusal::kFileSize;
  uint64_t data_offset = 0;
  if (const Refusal r = CheckFits(h, file_size, &data_offset); r != Refusal::kNone) return r;
  if (std::fseek(f, static_cast<long>(data_offset), SEEK_SET) != 0) return Refusal::kSeekData;
  *layout = DumpLayout{h.data_size, h.crc, h.reloc_count, data_offset};
  return Refusal::kNone;
}

namespace {

// The piece loop of LoadData. After each piece, dst holds the unscrambled data below `ready`
// and on_piece(ready) is called while that piece is still in the cache.
template <typename OnPiece>
Refusal LoadPieces(FILE *f, const DumpLayout &layout, uint8_t key, uint8_t *dst,
                   OnPiece &&on_piece) {
  const uint64_t n = layout.data_size;
  uint64_t read_total = 0;
  bool at_end = false;
  StoredTail before;
  uint32_t crc = 0;
  for (uint64_t at = 0; at < n;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, n - at));
    uint8_t *p = dst + at;
    const size_t got = at_end ? 0 : std::fread(p, 1, piece, f);
    if (got < piece) {
      at_end = true;
      std::memset(p + got, 0, piece - got);
    }
    read_total += got;
    if (read_total == 0) return Refusal::kDataRead;  // the read must yield at least one byte
    const StoredTail next = TailAfter(p, piece, before);
    UnscrambleSpan(p, piece, key, at, before);
    before = next;
    crc = zelt::crc32::DumpCrc32(crc, p, piece);
    at += piece;
    on_piece(at);
  }
  return crc == layout.crc ? Refusal::kNone : Refusal::kChecksum;
}

}  // namespace

Refusal LoadData(FILE *f, const DumpLayout &layout, uint8_t key, uint8_t *dst) {
  return LoadPieces(f, layout, key, dst, [](uint64_t) {});
}

namespace {

// What the entries seen so far require of the next one.
struct EntryWalk {
  uint64_t data_size;
  uint64_t next_free = 0;     // first offset the next pointer field may start at
  bool have_base = false;
  uint64_t dumped_base = 0;   // the dumped arena's start, given by the first entry

  // Checks one entry against the arena bytes at dst, still as dumped at its field.
  Refusal Check(const relocation_entry &e, const uint8_t *dst) {
    const uint64_t pos = e.pos, target = e.target;
    if (data_size < 8 || pos > data_size - 8) return Refusal::kEntryPos;
    if (target >= data_size) return Refusal::kEntryTarget;
    if (pos < next_free) return Refusal::kEntryOrder;
    const uint64_t base = DecodeFixed64(dst + pos) - target;  // wraps like the pointers do
    if (!have_base) {
      have_base = true;
      dumped_base = base;
    } else if (base != dumped_base) {
      return Refusal::kEntryValue;
    }
    next_free = pos + 8;
    return Refusal::kNone;
  }
};

}  // namespace

Refusal ApplyRelocations(FILE *f, const DumpLayout &layout, uint8_t *dst,
                         uint64_t *refused_entry) {
  if (std::fseek(f, BRP_DUMP_HEADER_SIZE, SEEK_SET) != 0) return Refusal::kSeekEntries;
  EntryWalk walk{layout.data_size};
  relocation_entry batch[kEntryBatch];
  const auto refuse = [&](Refusal r, uint64_t index) {
    if (refused_entry != nullptr) *refused_entry = index;
    return r;
  };
  for (uint64_t done = 0; done < layout.reloc_count;) {
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(kEntryBatch, layout.reloc_count - done));
    const size_t got = std::fread(batch, sizeof batch[0], count, f);
    if (got != count) return refuse(Refusal::kEntryRead, done + got);
    for (size_t i = 0; i < count; ++i) {
      if (const Refusal r = walk.Check(batch[i], dst); r != Refusal::kNone) {
        return refuse(r, done + i);
      }
      EncodePointer(dst + batch[i].pos, dst + batch[i].target);
    }
    done += count;
  }
  return Refusal::kNone;
}


namespace {

// The relocation entries applied piece by piece as LoadPieces fills the data, each as soon as
// the data under its field are checksummed (the CRC covers the pointers as dumped). The entries
// are read with pread, in ApplyRelocations' batches, from the front of the file while the
// stream reads the data. The first refusal stops the entries; it is the one ApplyRelocations
// would give, and it is reported after the checksum, as there.
class PieceRelocator {
 public:
  PieceRelocator(int fd, const DumpLayout &layout, uint8_t *dst)
      : fd_(fd), left_(layout.reloc_count), dst_(dst), walk_{layout.data_size} {}

  // Applies, in order, every entry whose field lies whole below `ready`, and refuses the
  // entries whose field lies outside the data, until one is refused.
  void ApplyBelow(uint64_t ready) {
    const uint64_t last_field = walk_.data_size - 8;  // data_size is at least the arena header
    while (refusal_ == Refusal::kNone && (next_ < have_ || Refill())) {
      const relocation_entry &e = batch_[next_];
      const uint64_t pos = e.pos;
      if (pos <= last_field && pos + 8 > ready) return;  // its field is not read yet
      refusal_ = walk_.Check(e, dst_);
      if (refusal_ != Refusal::kNone) return;
      EncodePointer(dst_ + pos, dst_ + e.target);
      ++next_;
    }
  }

  Refusal Finish(uint64_t data_size) {
    ApplyBelow(data_size);
    return refusal_;
  }

 private:
  // The next batch; false when none is left or (refusal kEntryRead) it cannot be read whole.
  bool Refill() {
    if (left_ == 0) return false;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kEntryBatch, left_));
    auto *out = reinterpret_cast<uint8_t *>(batch_);
    size_t want = count * sizeof batch_[0];
    while (want > 0) {
      const ssize_t got = pread(fd_, out, want, static_cast<off_t>(offset_));
      if (got <= 0) {
        refusal_ = Refusal::kEntryRead;
        return false;
      }
      out += got;
      want -= static_cast<size_t>(got);
      offset_ += static_cast<uint64_t>(got);
    }
    left_ -= count;
    have_ = count;
    next_ = 0;
    return true;
  }

  int fd_;
  uint64_t offset_ = BRP_DUMP_HEADER_SIZE;
  uint64_t left_;
  uint8_t *dst_;
  EntryWalk walk_;
  relocation_entry batch_[kEntryBatch];
  size_t have_ = 0;
  size_t next_ = 0;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace

Refusal LoadAndRelocate(FILE *f, const DumpLayout &layout, uint8_t key, uint8_t *dst) {
  PieceRelocator relocator(fileno(f), layout, dst);
  const Refusal r =
      LoadPieces(f, layout, key, dst, [&](uint64_t ready) { relocator.ApplyBelow(ready); });
  if (r != Refusal::kNone) return r;
  return relocator.Finish(layout.data_size);
}

}  // namespace zelt::dump
