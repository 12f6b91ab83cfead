// The converter and the loader of mapped dump files with the reason of a failure, for tests;
// brp_create_mmap_dump and brp_restore_mmap_dump are these without the reason.
#ifndef ZELT_SHARED_STORAGE_MMAP_DUMP_INTERNAL_H
#define ZELT_SHARED_STORAGE_MMAP_DUMP_INTERNAL_H

#include "shared-storage/dump_reader.h"
#include "zelt/storage.h"

namespace zelt::dump {

// Why the loader refused a mapped dump file, one value per check, in the order it makes them.
enum class MapRefusal {
  kNone,
  kNoPath,        // the path is NULL
  kOpen,          // the file cannot be opened
  kHeaderRead,    // fewer than the 32 bytes of mmapdumpfile
  kNoAddress,     // mmap_ptr 0: the file is corrupted
  kTag,           // tag word other than 28
  kHeaderSize,    // header_size other than 32
  kDataSizeZero,  // data_size 0
  kSizeOverflow,  // header_size + data_size does not fit in a size_t
  kFileSize,      // fstat fails
  kShortFile,     // the file is shorter than header_size + data_size
  kMap,           // mmap fails
  kElsewhere,     // the mapping did not land at mmap_ptr (the range is taken)
  // The mapped arena's header against the mapping (shared-storage/arena_check.h).
  kArenaTooSmall,      // data_size below the 56-byte arena header
  kArenaMagic,         // magic other than 12345
  kArenaSize,          // arena_size other than data_size
  kArenaRover,         // rover neither NULL nor a block header of the mapped arena
  kArenaPointerTable,  // pointer_table neither NULL nor a block holding pointer_count slots
};

// The arena at mmap_ptr + 32 with *release set to mmapdumpfile_free (when release is not
// NULL), or NULL with *reason set and nothing left mapped or open; *reason is kNone on success.
void *MapDumpWithReason(const char *path, brp_release_fn *release, MapRefusal *reason);

// brp_restore_mmap_dump of the file `name` in the directory open as `dirfd`.
void *MapDumpAt(int dirfd, const char *name, brp_release_fn *release);

// 0 when the mapped file was written, or -1 with *reason set: a refusal of the dump file, or
// the kOutput* step that failed on the output. *reason is kNone on success.
int CreateMmapDumpWithReason(const char *dump_path, const char *mmap_path, Refusal *reason);

}  // namespace zelt::dump

#endif  // ZELT_SHARED_STORAGE_MMAP_DUMP_INTERNAL_H
