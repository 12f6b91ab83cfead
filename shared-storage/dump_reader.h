// Reading an arena dump file, shared by the restorer (dumper.cc) and the converter to
// the mapped form (mmap_dump.cc).
//
// The file is untrusted. Beyond the format checks the reader refuses, before it allocates or
// reads any data byte:
//  - a data_size below the 56-byte arena header or of 2^31 or more (every valid file holds an
//    arena and is below 2^31);
//  - a reloc_count whose entries do not fit in the file (this covers counts that are negative as
//    signed numbers and counts whose 16-fold overflows);
//  - a data part with no byte in the file, or one that is more than half missing: the bytes
//    missing at the end of a short file still stay zero and take part in the CRC check, but a
//    file can never make the reader allocate more than twice the data it holds.
// and, as it applies the relocation entries, which lie outside the checksum:
//  - entries out of order: each pointer field starts at or after the end of the one before, as
//    the writer lists them;
//  - entries that disagree with the data: the checksummed bytes at each listed field hold the
//    pointer as it was in the dumped arena, so every stored value minus its target is one and
//    the same number, the dumped arena's start. A damaged entry names a field or a target that
//    breaks this, and would otherwise make the restore write a pointer where none was.
// Valid files, which hold their whole data, are unaffected.
//
// Every step returns the Refusal that names the check a file failed (kNone when it passed), so
// that the callers, whose results are only NULL or -1, can hand the reason on to tests.
#ifndef ZELT_SHARED_STORAGE_DUMP_READER_H
#define ZELT_SHARED_STORAGE_DUMP_READER_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "util/raii.h"
#include "zelt/storage.h"

namespace zelt::dump {

// Why a dump file was refused, one value per check, in the order the reader makes them.
enum class Refusal {
  kNone,
  kNoPath,             // the path is NULL
  kOpen,               // the file cannot be opened
  kHeaderRead,         // fewer than the 21 bytes of dump_header
  kTag,                // tag other than 28
  kDataSizeZero,       // data_size 0
  kCrcZero,            // stored crc 0, even when it is correct
  kDataSizeLimit,      // data_size of 2^31 or more
  kDataSizeBelowHeader,  // data_size below the 56-byte arena header
  kFileSize,           // fstat fails, or the file is shorter than the header just read
  kRelocCount,         // the entries do not fit in the file
  kNoData,             // the file holds no data byte
  kDataMostlyMissing,  // more than half the data are missing at the end
  kSeekData,           // the seek to the first data byte fails
  kAlloc,              // the buffer for the data cannot be allocated
  kDataRead,           // the data read yields nothing
  kChecksum,           // the CRC of the unscrambled data differs from crc
  kSeekEntries,        // the seek back to the first entry fails
  kEntryRead,          // an entry cannot be read
  kEntryPos,           // an entry's pointer field does not lie in the arena
  kEntryTarget,        // an entry's target does not lie in the arena
  kEntryOrder,         // an entry's field starts before the end of the previous entry's field
  kEntryValue,         // an entry's stored value minus its target differs from the first's
  // The restored arena's header against the restored bytes (shared-storage/arena_check.h).
  kArenaMagic,         // magic other than 12345
  kArenaSize,          // arena_size other than data_size
  // The converter's steps on its output file (brp_create_mmap_dump).
  kOutputOpen,    // the output cannot be created beside the path, or renamed over it
  kOutputUntag,   // the output's tag cannot be cleared
  kOutputLength,  // the output cannot be given its length
  kOutputMap,     // the output cannot be mapped
  kOutputSync,    // the output's data cannot be synced before the tag
};

// What a checked dump_header says about its file.
struct DumpLayout {
  uint64_t data_size = 0;
  uint32_t crc = 0;
  uint64_t reloc_count = 0;
  uint64_t data_offset = 0;  // 21 + 16 * reloc_count
};

// Reads and checks the header of `f` (at offset 0) against the file's size; on success the
// stream stands at the first data byte.
Refusal ReadLayout(FILE *f, DumpLayout *layout);

// Reads the data_size stored bytes into dst (bytes missing at the end are zero), unscrambles them
// with `key` and checks the CRC. Works in cache-sized pieces: read, unscramble, CRC.
Refusal LoadData(FILE *f, const DumpLayout &layout, uint8_t key, uint8_t *dst);

// Reads every relocation entry (from offset 21) and stores dst + target, as 8 little-endian
// bytes, at dst + pos. Refuses an entry with pos + 8 > data_size or target >= data_size, one
// whose field starts before the end of the previous one, and one whose stored value minus its
// target differs from the first entry's; entries before it have been applied. On a refusal of
// an entry, *refused_entry (when not NULL) is its index, counted from 0.
Refusal ApplyRelocations(FILE *f, const DumpLayout &layout, uint8_t *dst,
                         uint64_t *refused_entry = nullptr);

// LoadData and ApplyRelocations in one pass over the data, with the same refusals in the same
// order: each entry is checked and applied as soon as the piece under its field has been
// unscrambled and checksummed, while that piece is in the cache; entries are read by pread
// from the stream's descriptor, which leaves the stream's position alone. On a refusal the
// buffer holds the data with some entries applied, and is of no use.
Refusal LoadAndRelocate(FILE *f, const DumpLayout &layout, uint8_t key, uint8_t *dst);

}  // namespace zelt::dump

#endif  // ZELT_SHARED_STORAGE_DUMP_READER_H
