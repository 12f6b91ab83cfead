// Inspection of the two small installed files: a rules whitelist (listed by the library's own
// reader) and the exclusion list (a compiled pattern, checked as the library checks it).
#ifndef ZELT_RULES_INSPECT_WHITELIST_H
#define ZELT_RULES_INSPECT_WHITELIST_H

#include <string>
#include <string_view>

#include "rules/inspect_json.h"

namespace zelt::rules {

// {"kind": "whitelist", "api_version", "size", "entries": [{"name", "ids"}], "listing"}: the
// lists in file order as the library's reader lists them while it loads the file, and its
// listing itself, less the padding lines, which name addresses in the reader's buffer (the
// output is the same on every run). A file the reader stops in before its end (a version 3 size that is not 4
// plus a multiple of 4228, a version 4 entry that runs past the end) is described as far as the
// reader got, with an "error" member naming the record.
Json InspectWhitelist(const std::string &path);

// The entries of a listing written by zelt_read_whitelist_from_file2, in order.
Json ParseWhitelistListing(std::string_view listing);

// {"kind": "exclusion_list", "size", "pattern"}. Throws InspectFailure for a pattern the
// library would not run (its header, size or tables; another byte order).
Json InspectExclusionList(const std::string &path);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_WHITELIST_H
