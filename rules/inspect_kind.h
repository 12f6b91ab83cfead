// Which kind of installed file a run of bytes is, told by the bytes alone: the file's name is
// never consulted, so a file copied under a wrong name is still read as what it is.
#ifndef ZELT_RULES_INSPECT_KIND_H
#define ZELT_RULES_INSPECT_KIND_H

#include <cstdint>
#include <string_view>

namespace zelt::rules {

enum class FileKind {
  kUnknown,
  kArenaDump,        // an arena dump: a legacy database, per-script rules or the script index
  kMappedDump,       // the same arena in its mapped form
  kCombined,         // a combined database
  kWhitelist,        // a rules whitelist, version 3 or 4
  kCompiledPattern,  // a compiled regular expression: the exclusion list
};

// The name used in the output ("arena_dump", "combined_database", ...).
const char *FileKindName(FileKind kind);

// The kind of a file from its first bytes (`head`, up to 64 of them) and its size. Each kind
// is recognised by its identifying field; when that field is damaged, by the fields around it
// that agree with the size of the file, so that the kind's own loader can name the damage.
FileKind RecogniseKind(std::string_view head, uint64_t file_size);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_KIND_H
