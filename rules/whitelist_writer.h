// Writers of rules whitelist files, versions 3 and 4, for the rules tool and the tests.
//
// The whole-file builders make well-formed files; the building blocks let a test lay out a
// damaged one (an entry whose name_len or count runs past the end, a name without its NUL, a
// file cut at any byte). Numbers are written little-endian.
#ifndef ZELT_RULES_WHITELIST_WRITER_H
#define ZELT_RULES_WHITELIST_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::rules {

// One list: the script file name ("" for the global list) and its rule identifiers in file
// order.
struct WhitelistEntry {
  std::string name;
  std::vector<uint32_t> ids;

  bool operator==(const WhitelistEntry &) const = default;
};

inline constexpr size_t kWhitelistV3RecordSize = 4228;
inline constexpr size_t kWhitelistV3NameSize = 4096;
inline constexpr size_t kWhitelistV3Ids = 32;

// The 4-byte api version that begins every whitelist file.
std::string WhitelistHeader(uint32_t api_version);

// One 4228-byte version 3 record: 4 zero bytes, the name NUL-padded to 4096 bytes (a name of
// exactly 4096 bytes leaves no NUL: a damaged record), the ids followed by zeros up to 32.
// Throws std::invalid_argument for a name above 4096 bytes or more than 32 ids.
std::string WhitelistV3Record(std::string_view name, const std::vector<uint32_t> &ids);

// One version 4 entry: name_len = name size + 1, the name and its NUL, the count, the ids.
// Throws std::invalid_argument for a name above 65534 bytes or more than 255 ids.
std::string WhitelistV4Entry(std::string_view name, const std::vector<uint32_t> &ids);

// A version 4 entry laid out exactly as given: name_len, the name field bytes (name_len need
// not be their size, nor must they hold a NUL), the count byte and the ids (any number).
std::string WhitelistV4RawEntry(uint16_t name_len, std::string_view name_field, uint8_t count,
                                const std::vector<uint32_t> &ids);

// Whole files: the header, then one record or entry per list, in order.
std::string WhitelistV3File(const std::vector<WhitelistEntry> &entries);
std::string WhitelistV4File(const std::vector<WhitelistEntry> &entries);

// Writes bytes to path, replacing the file. Throws std::runtime_error when it cannot.
void WriteWhitelistFile(const std::string &path, std::string_view bytes);

}  // namespace zelt::rules

#endif  // ZELT_RULES_WHITELIST_WRITER_H
