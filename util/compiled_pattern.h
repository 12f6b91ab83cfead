// Compiled regular expressions used in place in files the library did not write: the exclusion
// list and the confirmation patterns of the combined database.
#ifndef ZELT_UTIL_COMPILED_PATTERN_H
#define ZELT_UTIL_COMPILED_PATTERN_H

#include <cstdint>

namespace zelt {

// Bytes of the fixed header of a compiled pattern, which records the pattern's whole size.
inline constexpr uint64_t kCompiledPatternHeaderSize = 64;

// True when the compiled pattern at data, of which only `available` bytes may be read, has its
// whole header there, carries the library's magic (pcre_fullinfo accepts it) and records a size
// of at least the header that fits in `available`: pcre_exec then reads nothing past it.
bool CompiledPatternFits(const void *data, uint64_t available);

}  // namespace zelt

#endif  // ZELT_UTIL_COMPILED_PATTERN_H
