// Compiled regular expressions used in place in files the library did not write: the exclusion
// list, the confirmation patterns of the combined database and the patterns of a legacy
// database.
//
// The compiled header (64 bytes, host byte order once converted) as the checks below read it:
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic
//        4     4  size of the whole compiled pattern, header included
//       34     2  offset of the name table (the header's size)
//       36     2  size of a name-table entry
//       38     2  number of name-table entries; the bytecode follows the table
//       48     8  character tables: an address, NULL for the library's own
#ifndef ZELT_UTIL_COMPILED_PATTERN_H
#define ZELT_UTIL_COMPILED_PATTERN_H

#include <cstdint>

namespace zelt {

// Bytes of the fixed header of a compiled pattern, which records the pattern's whole size.
inline constexpr uint64_t kCompiledPatternHeaderSize = 64;

// The limits every match of a pattern read from a file runs under: a damaged or hostile
// bytecode can neither run for seconds nor recurse deep enough to exhaust the stack. Far above
// what the anchored patterns of a rules database need (a valid pattern never reaches them on
// the texts the checks match: flows of at most 1024 characters, parameters of at most 1024).
inline constexpr unsigned long kPatternMatchLimit = 1000000;
inline constexpr unsigned long kPatternRecursionLimit = 4000;

// True when the compiled pattern at data, of which only `available` bytes may be read, has its
// whole header there, carries the library's magic (pcre_fullinfo accepts it), records a size of
// at least the header that fits in `available`, keeps its name table inside that size with room
// for bytecode after it, and uses the library's own character tables (an address in a file would
// be followed by pcre_exec), and whose bytecode passes CheckPcreBytecode (util/pcre_bytecode.h):
// pcre_exec then reads nothing past the pattern and misuses no value of it. Work: linear in the
// pattern's size.
bool CompiledPatternFits(const void *data, uint64_t available);

// pcre_exec of a compiled pattern read from a file on the length bytes of subject, start offset
// 0, under kPatternMatchLimit and kPatternRecursionLimit (or lower limits of extra's own): true
// when it matches. extra may be NULL; it is copied, never changed.
bool LimitedPatternMatches(const void *code, const void *extra, const char *subject, int length,
                           int options);

}  // namespace zelt

#endif  // ZELT_UTIL_COMPILED_PATTERN_H
