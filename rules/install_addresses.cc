#include "rules/install_addresses.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

#include "util/coding.h"
#include "util/raii.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

constexpr uint64_t kPage = 4096;

}  // namespace

bool RecordedRange(const std::string &path, AddressRange *range) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  uint8_t header[BRP_MMAP_DUMP_HEADER_SIZE];
  if (pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  const uint64_t start = DecodeFixed64(header + offsetof(mmapdumpfile, mmap_ptr));
  const uint64_t length = DecodeFixed64(header + offsetof(mmapdumpfile, header_size)) +
                          DecodeFixed64(header + offsetof(mmapdumpfile, data_size));
  if (DecodeFixed32(header) != BRP_MMAP_DUMP_TAG || start == 0 || length == 0) return false;
  *range = AddressRange{start, length};
  return true;
}

AddressReservations::~AddressReservations() {
  for (const AddressRange &r : held_) munmap(reinterpret_cast<void *>(r.start), r.length);
}

void AddressReservations::Reserve(const AddressRange &range) {
  const uint64_t first = range.start / kPage * kPage;
  const uint64_t end = (range.start + range.length + kPage - 1) / kPage * kPage;
  if (end <= first) return;
  // MAP_FIXED_NOREPLACE never takes over a mapping of the process; where part of the range is
  // already mapped, the free pages are reserved one by one.
  auto reserve = [&](uint64_t at, uint64_t len) {
    void *want = reinterpret_cast<void *>(at);
    void *got = mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) return false;
    // An older kernel treats the flag as a hint and may place the mapping elsewhere.
    if (got != want) {
      munmap(got, len);
      return false;
    }
    held_.push_back(AddressRange{at, len});
    return true;
  };
  if (reserve(first, end - first)) return;
  for (uint64_t at = first; at < end; at += kPage) reserve(at, kPage);
}

bool MappedTwinMaker::Make(const std::string &dump, const std::string &twin) {
  if (brp_create_mmap_dump(dump.c_str(), twin.c_str()) != 0) return false;
  AddressRange range;
  if (!RecordedRange(twin, &range)) return false;
  reserved_.Reserve(range);
  return true;
}

}  // namespace zelt::rules
