// What a compiled regular expression stored in a file tells about itself. The files keep the
// compiled form only, never the source text: pcre_fullinfo gives the options, the number of
// capturing groups, the size and the literal characters a match starts or ends with.
#ifndef ZELT_RULES_INSPECT_PATTERN_H
#define ZELT_RULES_INSPECT_PATTERN_H

#include <cstdint>

#include "rules/inspect_json.h"

namespace zelt::rules {

// What a person reads when a pattern is shown: the file keeps no source.
inline constexpr char kPatternKept[] = "compiled pattern only, no source";

// The names of the PCRE compile options set in `options` ("CASELESS", "ANCHORED"), then the
// hexadecimal value of any bits without a name.
Json PcreOptionNames(uint64_t options);

// {"kept", "size", "options", "capture_count", "first_char", "last_literal", "name_count",
// "studied"} for a compiled pattern that passed its loader's checks (code in the arena or file,
// the header whole). A pattern pcre_fullinfo refuses (another byte order, no magic) gives
// {"kept", "error"}. `extra` may be NULL.
Json PatternInfo(const void *code, const void *extra);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_PATTERN_H
