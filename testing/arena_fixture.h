// Arena fixtures for storage tests, later database tests and benchmarks.
//
// TwinArenas builds one set of records twice, in two arenas at different addresses, as a
// database builder must: brp_dump_area finds the pointers by comparing the arenas.
// The sample records give tests and benchmarks realistic content with pointers between records;
// rules::DumpImage reads and writes dump files byte for byte, for tests that damage them.
#ifndef ZELT_TESTING_ARENA_FIXTURE_H
#define ZELT_TESTING_ARENA_FIXTURE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rules/dump_image.h"
#include "zelt/storage.h"

namespace zelt::testing {

// Where the two arenas sit, as offsets from a base address aligned to kTwinBaseAlignment.
struct TwinPlacement {
  uint64_t first_offset = 0;
  uint64_t second_offset = 0;  // 0: the default, see TwinArenas
};

inline constexpr uint64_t kTwinBaseAlignment = uint64_t{1} << 24;

class TwinArenas {
 public:
  // Two initialised arenas of `size` bytes in one private anonymous mapping. By default the
  // second starts past the first at a distance that is not a multiple of 256, so that the lowest
  // byte of every pointer differs between them. The placements must not overlap.
  explicit TwinArenas(uint64_t size, TwinPlacement placement = {});
  ~TwinArenas();
  TwinArenas(const TwinArenas &) = delete;
  TwinArenas &operator=(const TwinArenas &) = delete;

  void *first() const { return first_; }
  void *second() const { return second_; }
  uint64_t size() const { return size_; }

  // Runs `build` on the first arena, then on the second; true when both runs returned true.
  bool Build(const std::function<bool(void *arena)> &build);

  // brp_dump_area(first, second, path, key). The dump consumes the first arena.
  int Dump(const std::string &path, int key = ZELT_DUMP_KEY);

 private:
  void *mapping_ = nullptr;
  uint64_t mapping_size_ = 0;
  uint64_t size_;
  void *first_ = nullptr;
  void *second_ = nullptr;
};

// ---- sample records ---------------------------------------------------------------------------

// One sample record (packed, 32 bytes), in a chain that starts in slot 0 of the pointer table:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       8     next record, or NULL after the last
//   8       8     name: NUL-terminated "record-<index>" in the arena
//   16      8     payload: payload_size bytes in the arena, derived from the seed and index
//   24      4     index, from 0
//   28      4     payload_size
struct __attribute__((packed)) sample_record {
  uint64_t next;
  uint64_t name;
  uint64_t payload;
  uint32_t index;
  uint32_t payload_size;
};
static_assert(sizeof(sample_record) == 32);

struct SampleLayout {
  uint32_t count = 16;
  uint32_t min_payload = 1;
  uint32_t max_payload = 64;
  uint32_t seed = 1;
};

// Arena bytes the records of `layout` need, arena header and pointer table included.
uint64_t SampleArenaBytes(const SampleLayout &layout);
// The layout with the largest count whose records fit in an arena of `arena_size` bytes.
SampleLayout SampleLayoutFilling(uint64_t arena_size, uint32_t min_payload, uint32_t max_payload,
                             uint32_t seed = 1);
// Pointer fields of an arena holding the records: the arena header's rover and pointer table,
// slot 0 (when there is a record), and three per record but the last record's next. brp_dump_area
// lists exactly these.
uint64_t SamplePointerCount(const SampleLayout &layout);

// Builds the records in an initialised arena; false when an allocation failed.
bool BuildSampleRecords(void *arena, const SampleLayout &layout);
// Checks the records of an arena of `size` bytes as built: every pointer inside the arena and
// every byte as built. Returns "" when all is well, else what is wrong.
std::string CheckSampleRecords(const void *arena, uint64_t size, const SampleLayout &layout);

// ---- dump files byte for byte (rules/dump_image.h) ----------------------------------------------

// The start of the arena that hand-made images claim to come from: a listed pointer field
// holds kImageDumpedBase + its target, as the writer leaves it.
inline constexpr uint64_t kImageDumpedBase = 0x7f3a12345000;
// `size` (at least 56) plain arena bytes: the header of an initialised arena of that size with
// no block carved and no pointer table, then the bytes i * 7 + 1.
std::string HeaderedPlain(uint64_t size);
// Stores at each entry's pos the pointer the dumped arena held there (kImageDumpedBase + target).
void StoreDumpedPointers(std::string *plain, const std::vector<relocation_entry> &entries);

// A valid image of the plain arena bytes with the given entries.
rules::DumpImage MakeDumpImage(const std::string &plain, const std::vector<relocation_entry> &entries,
                        int key = ZELT_DUMP_KEY);
// The plain arena bytes of an image (unscrambled stored data; no relocation).
std::string PlainData(const rules::DumpImage &image, int key = ZELT_DUMP_KEY);

// ---- what the process holds ---------------------------------------------------------------------

// True when a descriptor of this process refers to the file at `path`.
bool ProcessHasOpen(const std::string &path);
// True when a mapping of this process (/proc/self/maps) is of the file at `path`.
bool ProcessHasMapped(const std::string &path);
// True when some mapping of this process overlaps [addr, addr + len).
bool ProcessHasMappingIn(uint64_t addr, uint64_t len);
// VmPeak of /proc/self/status: the largest virtual size the process has had, in bytes.
uint64_t PeakVirtualBytes();

}  // namespace zelt::testing

#endif  // ZELT_TESTING_ARENA_FIXTURE_H
