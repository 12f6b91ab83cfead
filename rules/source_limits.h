// The limits of the files a source is written into, checked on the source with the JSON pointer
// of the value at fault, before anything is written: a value the writers cannot store, or would
// store so that the library reads less than the source says (a name cut at a NUL, a whitelist
// record the reader stops at), is a fault of the source.
#ifndef ZELT_RULES_SOURCE_LIMITS_H
#define ZELT_RULES_SOURCE_LIMITS_H

#include <cstddef>
#include <string_view>

#include "rules/legacy_db_writer.h"
#include "rules/legacy_model.h"

namespace zelt::rules {

// A version 3 record's name field is 4096 bytes and must hold the name's NUL.
inline constexpr size_t kWhitelistV3NameMax = 4095;
// A version 4 name_len is 16 bits and counts the name's NUL.
inline constexpr size_t kWhitelistV4NameMax = 65534;
inline constexpr size_t kWhitelistV3IdsMax = 32;
inline constexpr size_t kWhitelistV4IdsMax = 255;
// A script's rule files are named base + suffix in one directory, and a file name is at most
// 255 bytes: the longer suffix leaves the base what remains.
inline constexpr size_t kFileNameMax = 255;
inline constexpr size_t kScriptBaseMax =
    kFileNameMax - std::string_view(kScriptRulesMappedSuffix).size();

// Throws SourceError at the first value outside its file's limits: whitelist paths, names and
// identifier lists; script keys and base names.
void CheckWriterLimits(const LegacyDescription &legacy);

}  // namespace zelt::rules

#endif  // ZELT_RULES_SOURCE_LIMITS_H
