// Where the library's whitelist reader stops before the end of a file, and why.
//
// The reader (database/whitelist.cc) keeps the lists it read before the first record it cannot
// use and silently drops that record and every later one, the global list included. The rules
// tool judges a file by the same steps: install refuses a whitelist the reader would not read
// to its end, and inspect names the record where the reader stops.
#ifndef ZELT_RULES_WHITELIST_WALK_H
#define ZELT_RULES_WHITELIST_WALK_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::rules {

struct WhitelistStop {
  std::string check;  // "v3_size", "v3_name" or "v4_entry"
  uint64_t offset;    // of the record or entry the reader does not read
  std::string why;
};

// nullopt when the reader reads every record of bytes (a whole file): a version 3 file of
// whole records each holding a NUL in its name field, a version 4 file of entries that end
// exactly at its end, each name field holding a NUL and no count byte the file's last byte.
// Files of other versions are read as holding no list at all, and yield nullopt too.
std::optional<WhitelistStop> WhitelistWalkStop(std::string_view bytes);

}  // namespace zelt::rules

#endif  // ZELT_RULES_WHITELIST_WALK_H
