// Writer of combined database files (".rules.v2"), for the rules tool and the tests.
//
// A database is described by the model below, built in C++ or read from a JSON document with
// the same field names (ParseCombinedDescription). The writer lays out the header, the records
// (8-byte aligned), the compiled confirmation patterns and the scanners (64-byte aligned, at the
// end of the file) and links them by file offsets; absent links are written as 0.
//
// Scanners are compiled with the full Hyperscan library for the generic x86-64 platform
// (HS_TUNE_FAMILY_GENERIC, no CPU features), in block mode, and stored as the library's own
// in-memory image laid out at a 64-byte aligned address, so that its bytecode is 64-byte aligned
// wherever the file is mapped. Confirmation patterns are compiled with pcre_compile and their
// bytes copied. A stored pcre_extra block holds no address (a read-only mapping cannot be
// relocated), so it carries only match limits and no study data; the confirmation match runs
// with PCRE_NO_START_OPTIMIZE, which would not use study data anyway.
//
// The CombinedImage that the writer returns records where everything went, and can damage
// itself for the tests of the loader (truncation, a changed field, a scanner with a bad byte).
//
// Every failure (a bad description, a pattern that does not compile, an unknown scanner name, a
// file that cannot be written) throws std::runtime_error with a message naming what failed; a
// fault of the description throws SourceError (json_reader.h), whose place is a JSON pointer into
// the description ("/function_rules/0/flow_scanner").
#ifndef ZELT_RULES_COMBINED_DB_WRITER_H
#define ZELT_RULES_COMBINED_DB_WRITER_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/combined_format.h"
#include "rules/json_reader.h"

namespace zelt::rules {

// ---- model ----------------------------------------------------------------------------------

// A condition-set mask or set: words, least significant bit of word 0 first. Shorter than
// state_words: padded with zeros; longer: an error.
using CombinedWords = std::vector<uint64_t>;

// The words with exactly the given bit numbers set (as many words as the highest bit needs).
CombinedWords CombinedBits(std::initializer_list<unsigned> bits);

// One expression of a scanner: Hyperscan syntax, its match identifier and HS_FLAG_* flags.
struct CombinedScannerPattern {
  std::string expression;
  uint32_t id = 0;
  uint32_t flags = 0;

  bool operator==(const CombinedScannerPattern &) const = default;
};

// A scanner, referred to by name from the function rules and the header.
struct CombinedScanner {
  std::string name;
  std::vector<CombinedScannerPattern> patterns;  // at least one

  bool operator==(const CombinedScanner &) const = default;
};

struct CombinedGroup {
  int32_t group_id = 0;
  int32_t group_default = 0;

  bool operator==(const CombinedGroup &) const = default;
};

struct CombinedFilter {
  int32_t target_bit = 0;
  CombinedWords mask;

  bool operator==(const CombinedFilter &) const = default;
};

// A pd_chain; an absent group or chain_name is a none link. Each chain gets its own pd_group.
struct CombinedChain {
  int32_t chain_id = 0;
  int32_t chain_kind = 0;
  int32_t chain_level = 0;
  std::optional<CombinedGroup> group;
  std::optional<std::string> chain_name;
  CombinedWords mask;

  bool operator==(const CombinedChain &) const = default;
};

// A pd_function_rule; scanners are names of CombinedDatabase::scanners, absent = none.
struct CombinedFunctionRule {
  std::optional<std::string> name;
  int8_t letter = 0;
  uint64_t function_flags = 0;
  std::optional<std::string> flow_scanner;
  std::optional<std::string> param_scanner;
  std::optional<std::string> script_scanner;
  std::optional<std::string> param0_scanner;
  std::optional<std::string> param1_scanner;
  std::vector<CombinedFilter> filters;
  std::vector<CombinedChain> chains;

  bool operator==(const CombinedFunctionRule &) const = default;
};

// A function rule with a name (none for NULL), a letter and flags only: no scanners, filters
// or chains.
CombinedFunctionRule MakeFunctionRule(const char *name, int8_t letter, uint64_t flags);

// A filter that clears target_bit when every bit of mask is in the set.
CombinedFilter MakeFilter(int32_t target_bit, CombinedWords mask);

// A pd_confirm_entry. `regex` is compiled with pcre_compile(`options`). A pcre_extra block is
// stored when a limit is given (flags PCRE_EXTRA_MATCH_LIMIT / _RECURSION), else extra is none.
struct CombinedConfirmation {
  uint32_t bit = 0;
  std::string regex;
  int options = 0;
  std::optional<uint64_t> match_limit;
  std::optional<uint64_t> match_limit_recursion;

  bool operator==(const CombinedConfirmation &) const = default;
};

// The whole file. confirmations[i] confirms match identifier confirm_base + i; an absent entry
// is a none cell; no confirmations at all = a none confirm_table. initial_state absent = a
// none link. scanner_list absent = every scanner in the order of `scanners`; present = exactly
// those names (empty = a list holding only its none offset); with scanner_list_none the header
// link is none. magic and format can be changed to write refused files.
struct CombinedDatabase {
  uint64_t magic = kPdMagic;
  uint64_t format = kPdFormat;
  int32_t db_sig = 0;
  int32_t state_words = 1;
  uint32_t confirm_base = 64;
  std::optional<CombinedWords> initial_state;
  std::vector<std::optional<CombinedConfirmation>> confirmations;
  std::vector<CombinedScanner> scanners;
  std::optional<std::vector<std::string>> scanner_list;
  bool scanner_list_none = false;
  std::optional<std::string> exclude_scanner;
  std::optional<std::string> domain_scanner;
  std::optional<CombinedFunctionRule> rinit_rule;
  std::optional<CombinedFunctionRule> mode_rule;
  std::vector<CombinedFunctionRule> function_rules;

  bool operator==(const CombinedDatabase &) const = default;
};

// ---- JSON -----------------------------------------------------------------------------------

// Reads a description: an object with the CombinedDatabase field names; records are objects
// with the model's field names; unknown members are errors. Conventions:
//   - a mask or initial_state is an array of words or {"bits": [bit numbers]};
//   - function_flags is an integer or an array of integers that are OR'ed ([4, 2048]);
//   - letter is a one-character string or an integer (-128 to 255);
//   - scanner pattern flags and PCRE options are integers or arrays of names ("CASELESS",
//     "HS_FLAG_SINGLEMATCH", "PCRE_CASELESS"); the PCRE names are those of pcre_options.h;
//   - "scanner_list": null gives a none link (scanner_list_none);
//   - a confirmation, group, chain_name or scanner reference may be null (absent).
CombinedDatabase ParseCombinedDescription(std::string_view json_text);
// The same, from a parsed document whose description is the value at `at` (a JSON pointer,
// "" for the whole document); the places of faults are pointers into the whole document.
CombinedDatabase ReadCombinedDocument(const json::Json &doc, const std::string &at);
CombinedDatabase ReadCombinedDescription(const std::string &path);

// ---- files ----------------------------------------------------------------------------------

// The file names of the two candidates under an installed base directory.
inline constexpr const char *kCombinedFirstFile = kPdFirstDbFile;
inline constexpr const char *kCombinedSecondFile = kPdSecondDbFile;

// A written file and where its parts are.
struct CombinedImage {
  std::string bytes;

  std::map<std::string, uint64_t> scanners;       // name -> offset of the image
  std::map<std::string, uint64_t> scanner_sizes;  // name -> bytes of the image
  uint64_t initial_state = 0;
  uint64_t confirm_table = 0;
  std::vector<uint64_t> confirmations;  // entry offsets, 0 for absent entries
  uint64_t scanner_list = 0;
  uint64_t rinit_rule = 0;
  uint64_t mode_rule = 0;
  std::vector<uint64_t> function_rules;

  // Damage, for tests of the loader.
  void Truncate(uint64_t length);
  void Put32(uint64_t offset, uint32_t value);
  void Put64(uint64_t offset, uint64_t value);
  // Flips a byte in the middle of the scanner's bytecode, so that its checksum no longer holds.
  void CorruptScanner(const std::string &name);

  void Write(const std::string &path) const;  // creates missing parent directories
};

CombinedImage BuildCombinedImage(const CombinedDatabase &db);
void WriteCombinedDatabase(const CombinedDatabase &db, const std::string &path);

}  // namespace zelt::rules

#endif  // ZELT_RULES_COMBINED_DB_WRITER_H
