// The combined database file: its records and the process-wide state of the loaded file.
//
// The file is mapped read-only and used in place. Fixed-length numbers are little-endian and
// read at their offsets; nothing is aligned except the scanners (see below), so every record is
// a packed struct and lists of offsets are read with DecodeFixed64. A link is a 64-bit byte
// offset from the start of the file; 0 and 0xFFFFFFFFFFFFFFFF both mean none (PdIsNone). A
// list of offsets is a run of 8-byte offsets ended by the first none offset. Strings reached
// through offsets are NUL-terminated. A scanner is a Hyperscan database stored as the library's
// own in-memory image and handed to it at pd_map + offset; the library wants it at a 16-byte
// aligned address, and the writer places it at a 64-byte aligned offset.
//
// Fields named reserved_N (N being the offset) are not read; a writer puts zero there.
//
// What a successful load guarantees (zelt_pd_database_init returned 1, pd_map is set), so that
// the checks can use the records without testing them against pd_map_length again:
//   - the header, its function_rules list, the initial condition set and the scanner list lie
//     in the file; 1 <= state_words <= kPdMaxStateWords; confirm_base <= 64 * state_words;
//   - every function rule reached from the header (mode_rule, rinit_rule, function_rules) lies
//     in the file with its name string and its filters and chains lists; every filter and chain
//     lies in the file with its mask of state_words words; every filter's target_bit is in
//     [0, 64 * state_words); every chain's group record and chain_name string lie in the file;
//   - pd_scratch is set only when every scanner any scan may use (the scanner list, the five
//     scanners of every function rule above, exclude_scanner, domain_scanner) lies in the file at
//     a 16-byte aligned offset with its whole image, and was accepted by hs_alloc_scratch, which
//     checks the image's checksum and platform. hs_scan itself checks only the image's magic and
//     version, so a scanner never given to hs_alloc_scratch must not be scanned; with pd_scratch
//     NULL hs_scan fails before it reads the scanner.
// Not guaranteed: the confirmation table and its entries, whose number only the scanners know.
// Read them through PdFindConfirmation, which tests each one.
#ifndef ZELT_DATABASE_COMBINED_FORMAT_H
#define ZELT_DATABASE_COMBINED_FORMAT_H

#include <hs/hs_runtime.h>
#include <pcre.h>

#include <cstddef>
#include <cstdint>

#include "database/combined_refusal.h"

namespace zelt {

// =============================================================================================
// Records
// =============================================================================================

inline constexpr uint64_t kPdMagic = 0x3600360036003600ull;
inline constexpr uint64_t kPdFormat = 1792;

// The load refuses larger condition sets: a check keeps its set on the stack.
inline constexpr int32_t kPdMaxStateWords = 4096;

// Candidate files, relative to the installed base directory.
inline constexpr char kPdFirstDbFile[] = "sigs/PA_RULES_VERSION/.rules.v2";
inline constexpr char kPdSecondDbFile[] = ".rules.v2";

// function_flags bits of a pd_function_rule.
inline constexpr uint64_t kPdFlagReported = 0x1;
inline constexpr uint64_t kPdFlagScanFlow = 0x4;
inline constexpr uint64_t kPdFlagScanParams = 0x8;
inline constexpr uint64_t kPdFlagScanScript = 0x10;
inline constexpr uint64_t kPdFlagScanParam0 = 0x20;
inline constexpr uint64_t kPdFlagScanParam1 = 0x40;
inline constexpr uint64_t kPdFlagExcludeParamsA = 0x80;
inline constexpr uint64_t kPdFlagExcludeParamsB = 0x100;
inline constexpr uint64_t kPdFlagExcludeScript = 0x200;
inline constexpr uint64_t kPdFlagDomains = 0x400;
inline constexpr uint64_t kPdFlagMail = 0x800;
inline constexpr uint64_t kPdFlagOpenMode = 0x1000;
inline constexpr uint64_t kPdFlagMarkedFile = 0x2000;
inline constexpr uint64_t kPdFlagExcludeTest = 0x4000;

#pragma pack(push, 1)

// pd_header, at offset 0 (96 bytes, then the function_rules list).
//
//   OFFSET  SIZE  DESCRIPTION
//        0     8  magic            kPdMagic (bytes 00 36 00 36 00 36 00 36)
//        8     8  format           kPdFormat
//       16     4  db_sig           signed; reported by zelt_get_current_db_sig
//       20     4  state_words      signed; 64-bit words in a condition set
//       24     4  confirm_base     unsigned; scanner identifiers below it are bit numbers, from it
//                                  upward they index confirm_table
//       28     4  reserved_28
//       32     8  initial_state    offset of state_words words: the initial condition set
//       40     8  reserved_40
//       48     8  confirm_table    offset of an array of offsets of pd_confirm_entry records,
//                                  indexed by identifier - confirm_base
//       56     8  scanner_list     offset of the list of every scanner in the file
//       64     8  exclude_scanner  scanner of the exclusion list
//       72     8  domain_scanner   scanner of the domain black list
//       80     8  rinit_rule       pd_function_rule of the request-initialisation check
//       88     8  mode_rule        pd_function_rule whose parameter 1 is an open mode
//       96   8*n  function_rules   list of offsets of the other pd_function_rule records
struct pd_header {
  uint64_t magic;
  uint64_t format;
  int32_t db_sig;
  int32_t state_words;
  uint32_t confirm_base;
  uint32_t reserved_28;
  uint64_t initial_state;
  uint64_t reserved_40;
  uint64_t confirm_table;
  uint64_t scanner_list;
  uint64_t exclude_scanner;
  uint64_t domain_scanner;
  uint64_t rinit_rule;
  uint64_t mode_rule;
};
inline constexpr uint64_t kPdFunctionRulesOffset = 96;

// pd_function_rule: the rules of one hooked function (64 bytes, then two lists).
//
//   OFFSET  SIZE  DESCRIPTION
//        0     8  name            offset of the function name; none = no name
//        8     1  letter          signed; call-code letter, 0 when none
//        9     7  reserved_9
//       16     8  function_flags  unsigned; kPdFlag* bits
//       24     8  flow_scanner    scanner run over the flow
//       32     8  param_scanner   scanner run over every parameter
//       40     8  script_scanner  scanner run over the script name
//       48     8  param0_scanner  scanner run over parameter 0
//       56     8  param1_scanner  scanner run over parameter 1
//       64   8*m  filters         list of offsets of pd_filter records
//   64+8*m   8*k  chains          list of offsets of pd_chain records, right after the none
//                                 offset that ends filters
struct pd_function_rule {
  uint64_t name;
  int8_t letter;
  uint8_t reserved_9[7];
  uint64_t function_flags;
  uint64_t flow_scanner;
  uint64_t param_scanner;
  uint64_t script_scanner;
  uint64_t param0_scanner;
  uint64_t param1_scanner;
};
inline constexpr uint64_t kPdFiltersOffset = 64;

// pd_filter: clears one bit (8 bytes, then the mask).
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  target_bit   signed; bit cleared when the filter fires
//        4     4  reserved_4
//        8  8*sw  mask         fires when every bit of it is in the set
struct pd_filter {
  int32_t target_bit;
  uint32_t reserved_4;
};
inline constexpr uint64_t kPdFilterMaskOffset = 8;

// pd_chain: one detection chain (32 bytes, then the mask).
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  chain_id     signed; reported in chain_result.chain_id
//        4     4  chain_kind   signed; 1 = category 1, 4 = never category 2
//        8     4  chain_level  signed; tried when at least the caller's minimum level
//       12     4  reserved_12
//       16     8  group        offset of the pd_group; none = never selected
//       24     8  chain_name   offset of the chain's text; none = NULL
//       32  8*sw  mask         the bits the chain requires
struct pd_chain {
  int32_t chain_id;
  int32_t chain_kind;
  int32_t chain_level;
  uint32_t reserved_12;
  uint64_t group;
  uint64_t chain_name;
};
inline constexpr uint64_t kPdChainMaskOffset = 32;

// pd_group: the group condition of a chain (12 bytes).
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  group_id       signed; applies when the caller's non-zero key equals it
//        4     4  reserved_4
//        8     4  group_default  signed; non-zero = applies whatever the key
struct pd_group {
  int32_t group_id;
  uint32_t reserved_4;
  int32_t group_default;
};

// pd_confirm_entry: confirmation of a scanner match (16 bytes, then the pattern).
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  bit          unsigned; bit set when the match is confirmed
//        4     4  reserved_4
//        8     8  extra        offset of a pcre_extra block; none = NULL
//       16  rest  pattern      compiled PCRE pattern (the library's form, host byte order)
struct pd_confirm_entry {
  uint32_t bit;
  uint32_t reserved_4;
  uint64_t extra;
};
inline constexpr uint64_t kPdConfirmPatternOffset = 16;

#pragma pack(pop)

static_assert(sizeof(pd_header) == 96);
static_assert(offsetof(pd_header, magic) == 0);
static_assert(offsetof(pd_header, format) == 8);
static_assert(offsetof(pd_header, db_sig) == 16);
static_assert(offsetof(pd_header, state_words) == 20);
static_assert(offsetof(pd_header, confirm_base) == 24);
static_assert(offsetof(pd_header, initial_state) == 32);
static_assert(offsetof(pd_header, confirm_table) == 48);
static_assert(offsetof(pd_header, scanner_list) == 56);
static_assert(offsetof(pd_header, exclude_scanner) == 64);
static_assert(offsetof(pd_header, domain_scanner) == 72);
static_assert(offsetof(pd_header, rinit_rule) == 80);
static_assert(offsetof(pd_header, mode_rule) == 88);

static_assert(sizeof(pd_function_rule) == kPdFiltersOffset);
static_assert(offsetof(pd_function_rule, name) == 0);
static_assert(offsetof(pd_function_rule, letter) == 8);
static_assert(offsetof(pd_function_rule, function_flags) == 16);
static_assert(offsetof(pd_function_rule, flow_scanner) == 24);
static_assert(offsetof(pd_function_rule, param_scanner) == 32);
static_assert(offsetof(pd_function_rule, script_scanner) == 40);
static_assert(offsetof(pd_function_rule, param0_scanner) == 48);
static_assert(offsetof(pd_function_rule, param1_scanner) == 56);

static_assert(sizeof(pd_filter) == kPdFilterMaskOffset);
static_assert(offsetof(pd_filter, target_bit) == 0);

static_assert(sizeof(pd_chain) == kPdChainMaskOffset);
static_assert(offsetof(pd_chain, chain_id) == 0);
static_assert(offsetof(pd_chain, chain_kind) == 4);
static_assert(offsetof(pd_chain, chain_level) == 8);
static_assert(offsetof(pd_chain, group) == 16);
static_assert(offsetof(pd_chain, chain_name) == 24);

static_assert(sizeof(pd_group) == 12);
static_assert(offsetof(pd_group, group_id) == 0);
static_assert(offsetof(pd_group, group_default) == 8);

static_assert(sizeof(pd_confirm_entry) == kPdConfirmPatternOffset);
static_assert(offsetof(pd_confirm_entry, bit) == 0);
static_assert(offsetof(pd_confirm_entry, extra) == 8);

// The part of Hyperscan's in-memory database image that the load reads before it hands the
// image to hs_alloc_scratch (which trusts these fields while it checksums the image):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic     checked by the library
//        4     4  version   checked by the library
//        8     4  length    bytes of bytecode
//       16     8  platform  checked by the library
//       24     4  crc32     of the bytecode, checked by the library
//       36     4  bytecode  offset of the bytecode from the start of the image
// The fixed image header is kHsImageHeaderSize bytes; hs_database_size reports that plus
// length. The layout belongs to the library version that the magic and version fields name.
inline constexpr uint64_t kHsImageLengthOffset = 8;
inline constexpr uint64_t kHsImageBytecodeOffset = 36;
inline constexpr uint64_t kHsImageHeaderSize = 104;
inline constexpr uint64_t kHsImageAlignment = 16;

// =============================================================================================
// Process-wide state
// =============================================================================================

struct CombinedDbState {
  // The candidate files, first and second; NULL stands for the default file in the installed
  // base directory in use when the load runs (kPdFirstDbFile, kPdSecondDbFile). A caller's
  // path is stored, not copied.
  const char *pd_db_paths[2];
  // Base of the read-only mapping; not NULL exactly when a combined database is loaded.
  const unsigned char *pd_map;
  uint64_t pd_map_length;  // the file size at mapping time
  int pd_fd;               // descriptor of the mapped file, -1 when none
  hs_scratch_t *pd_scratch;  // the one scratch of every scan of this database, or NULL
  // The verdicts of CompiledPatternFits on the confirmation patterns, kept as they are first
  // asked for (the table's length is known only to the scanners): for cell i of confirm_table,
  // bit i of the first pd_confirm_words words says it was checked, bit i of the next as many
  // words that it fits. NULL (every pattern checked each time) when the table has no cell in
  // the file or the block could not be allocated.
  uint64_t *pd_confirm_checks;
  uint64_t pd_confirm_words;
  // What the last zelt_pd_database_init found, for the load report: the chosen candidate as the
  // caller gave it, or its default name below the base directory (NULL when neither candidate
  // exists), and the reason of its refusal or of a load without scratch (kNone: loaded whole).
  const char *pd_last_name;
  CombinedRefusal pd_last_refusal;
};

// The one instance, private to combined_db.cc, read-only for everything else.
const CombinedDbState &CombinedDb();

// True when the loaded database names a scanner anywhere a check may run one (a function rule,
// the exclusion or the domain scanner); false when none is loaded.
bool CombinedUsesScanners();

// True when offset is a none link (0 or all ones).
inline bool PdIsNone(uint64_t offset) { return offset - 1 >= 0xFFFFFFFFFFFFFFFEull; }

// True when the size bytes at offset lie inside the loaded mapping (false when none is loaded).
inline bool PdInFile(uint64_t offset, uint64_t size) {
  const CombinedDbState &db = CombinedDb();
  const uint64_t length = db.pd_map_length;
  return db.pd_map != nullptr && offset <= length && size <= length - offset;
}

// The address of a byte of the loaded file; no check.
inline const unsigned char *PdAt(uint64_t offset) { return CombinedDb().pd_map + offset; }

// The header of the loaded file (pd_map must be set).
inline const pd_header *PdHeader() { return reinterpret_cast<const pd_header *>(PdAt(0)); }

// Finds the confirmation of scanner match identifier id (at least confirm_base) in the loaded
// file. true, with *entry, *pattern and *extra (NULL when the entry has none) ready for
// pcre_exec, when the table cell, the entry, its whole compiled pattern and its extra block
// lie in the file, the pattern carries the library's magic and default character tables, and
// the extra block uses no field that holds an address (only the match limits); false for a
// none table or entry and for any damage. Reads only the mapping; allocates nothing.
bool PdFindConfirmation(uint32_t id, const pd_confirm_entry **entry, const pcre **pattern,
                        const pcre_extra **extra);

// Returns the combined-database state to that of process start, releasing what it holds.
void ResetCombinedDbState();

}  // namespace zelt

#endif  // ZELT_DATABASE_COMBINED_FORMAT_H
