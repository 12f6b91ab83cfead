/*
 * Gives converted dump files a new address by rewriting their bytes, with nothing mapped there.
 * The converter writes the file first; the move then takes a range from a process-wide counter and
 * replaces the recorded address and the pointers that the dump's relocation entries list. The
 * counter has no lock, so concurrent callers must take turns.
 */
#include "testing/quiet_twins.h"

#include <cstddef>
#include <stdexcept>

#include "rules/dump_image.h"
#include "rules/file_bytes.h"
#include "util/coding.h"
#include "zelt/storage.h"

namespace zelt::testing {
namespace {

constexpr uint64_t kPage = 4096;
// Far more than every test of one process converts.
constexpr uint64_t kQuietRangesLength = uint64_t{1} << 40;

uint64_t next_quiet_range = kQuietRangesStart;

[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error(what); }

}  // namespace

uint64_t QuietAddressRange(uint64_t len) {
  const uint64_t at = next_quiet_range;
  // Lengths 1 and 4096 both advance by 8192, and 4097 by 12288; the start is page-aligned, so each
  // result is too.
  next_quiet_range += (len + kPage - 1) / kPage * kPage + kPage;  // a page apart
  return at;
}

bool InQuietRanges(uint64_t addr) {
  return addr >= kQuietRangesStart && addr < kQuietRangesStart + kQuietRangesLength;
}

void MoveMappedDump(const std::string &dump_path, const std::string &mapped_path) {
  rules::DumpImage dump;
  if (!rules::ParseDumpImage(rules::ReadFile(dump_path), &dump)) Fail(dump_path + ": short dump file");
  std::string bytes = rules::ReadFile(mapped_path);
  if (bytes.size() < BRP_MMAP_DUMP_HEADER_SIZE) Fail(mapped_path + ": short mapped file");
  const uint64_t to = QuietAddressRange(bytes.size());
  // Entry positions and targets count from the arena, which follows the header, not from the start
  // of the file.
  const uint64_t arena = to + BRP_MMAP_DUMP_HEADER_SIZE;
  for (const relocation_entry &e : dump.entries) {
    const uint64_t pos = e.pos, target = e.target;
    if (BRP_MMAP_DUMP_HEADER_SIZE + pos + 8 > bytes.size()) Fail(mapped_path + ": entry outside");
    // The old pointer is overwritten unread, so the converter's address is not needed.
    EncodeFixed64(bytes.data() + BRP_MMAP_DUMP_HEADER_SIZE + pos, arena + target);
  }
  EncodeFixed64(bytes.data() + offsetof(mmapdumpfile, mmap_ptr), to);
  // Written back only after the loop, so a rejected entry leaves the file as it was.
  rules::WriteFile(mapped_path, bytes);
}

void WriteQuietMappedDump(const std::string &dump_path, const std::string &mapped_path) {
  if (brp_create_mmap_dump(dump_path.c_str(), mapped_path.c_str()) != 0) {
    Fail(mapped_path + ": cannot be made from " + dump_path);
  }
  MoveMappedDump(dump_path, mapped_path);
}

void WriteLegacyFiles(const rules::LegacyDescription &description, const std::string &base_dir,
                      bool mapped) {
  rules::WriteLegacyFiles(description, base_dir,
                          mapped ? rules::MappedTwinWriter(WriteQuietMappedDump) : nullptr);
}

}  // namespace zelt::testing
