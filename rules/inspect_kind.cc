// Recognition of the installed files by their bytes.
//
// The identifying fields, little-endian:
//
//   KIND               FIELD                          VALUE
//   combined database  8 bytes at 0 (magic)           0x3600360036003600
//                      8 bytes at 8 (format)          1792
//   mapped dump        4 bytes at 0 (tag)             28
//                      8 bytes at 16 (header_size)    32; the file is 32 + data_size bytes
//   arena dump         1 byte at 0 (tag)              28; the file is 21 + 16 * reloc_count +
//                                                     data_size bytes
//   whitelist          4 bytes at 0 (api version)     3 or 4
//   compiled pattern   4 bytes at 0 (magic)           the PCRE magic, either byte order
#include "rules/inspect_kind.h"

#include <pcre.h>

#include <cstring>

#include "database/combined_format.h"
#include "util/coding.h"

namespace zelt::rules {
namespace {

constexpr uint8_t kDumpTag = 28;
constexpr uint64_t kMappedHeaderSize = 32;
constexpr uint64_t kDumpHeaderSize = 21;
// The magic of a compiled pattern ("PCRE" in the host's byte order), as pcre_compile writes it.
constexpr uint32_t kPcreMagic = 0x50435245u;
constexpr uint32_t kPcreMagicSwapped = 0x45524350u;

uint64_t Word64(std::string_view head, size_t at) {
  return head.size() >= at + 8 ? DecodeFixed64(head.data() + at) : 0;
}
uint32_t Word32(std::string_view head, size_t at) {
  return head.size() >= at + 4 ? DecodeFixed32(head.data() + at) : 0;
}

// A mapped dump whose header size and data size agree with the file.
bool MappedSizesAgree(std::string_view head, uint64_t file_size) {
  return head.size() >= kMappedHeaderSize && Word64(head, 16) == kMappedHeaderSize &&
         Word64(head, 24) == file_size - kMappedHeaderSize;
}

// An arena dump whose data size and relocation count add up to the file's size.
bool DumpSizesAgree(std::string_view head, uint64_t file_size) {
  if (head.size() < kDumpHeaderSize || file_size < kDumpHeaderSize) return false;
  const uint64_t data_size = Word64(head, 1);
  const uint64_t relocs = Word64(head, 13);
  const uint64_t rest = file_size - kDumpHeaderSize;
  return data_size != 0 && data_size <= rest && relocs <= (rest - data_size) / 16 &&
         16 * relocs == rest - data_size;
}

}  // namespace

const char *FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kArenaDump:
      return "arena_dump";
    case FileKind::kMappedDump:
      return "mapped_dump";
    case FileKind::kCombined:
      return "combined_database";
    case FileKind::kWhitelist:
      return "whitelist";
    case FileKind::kCompiledPattern:
      return "exclusion_list";
    case FileKind::kUnknown:
      break;
  }
  return "unknown";
}

FileKind RecogniseKind(std::string_view head, uint64_t file_size) {
  if (head.empty()) return FileKind::kUnknown;
  const auto tag = static_cast<uint8_t>(head[0]);
  // The identifying field intact.
  if (Word64(head, 0) == kPdMagic) return FileKind::kCombined;
  if (Word32(head, 0) == kDumpTag && Word64(head, 16) == kMappedHeaderSize) {
    return FileKind::kMappedDump;
  }
  if (tag == kDumpTag && DumpSizesAgree(head, file_size)) return FileKind::kArenaDump;
  const uint32_t first_word = Word32(head, 0);
  if (head.size() >= 4 && (first_word == 3 || first_word == 4)) return FileKind::kWhitelist;
  if (first_word == kPcreMagic || first_word == kPcreMagicSwapped) {
    return FileKind::kCompiledPattern;
  }
  // The identifying field damaged, the fields beside it intact.
  if (Word64(head, 8) == kPdFormat) return FileKind::kCombined;
  if (MappedSizesAgree(head, file_size)) return FileKind::kMappedDump;
  if (tag == kDumpTag || DumpSizesAgree(head, file_size)) return FileKind::kArenaDump;
  return FileKind::kUnknown;
}

}  // namespace zelt::rules
