// The model of a legacy rules database for the rules tool and the tests: the db_root and every record it
// reaches, the per-script rule files and the whitelist files beside them, as plain values that a
// test builds in C++ or reads from JSON (legacy_description.h) and that the arena builder stores
// (legacy_arena_builder.h).
#ifndef ZELT_RULES_LEGACY_MODEL_H
#define ZELT_RULES_LEGACY_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rules/whitelist_writer.h"

namespace zelt::rules {

// A compiled pattern (pattern_slot, or the pattern of a param_pattern). `regex` is compiled
// with pcre_compile(`options`); with `study` the pcre_study data is stored too, as a pcre_extra
// block whose study_data points to the study bytes. `count` is stored as pattern_count: 1 by
// default when there is a regex, 0 without one (the slot then holds no code).
struct LegacyPattern {
  std::optional<std::string> regex;
  int options = 0;
  bool study = false;
  std::optional<int32_t> count;

  int32_t StoredCount() const { return count.value_or(regex ? 1 : 0); }
  bool operator==(const LegacyPattern &) const = default;
};

// A match_slot. `text_len` defaults to the length of `text` (0 without text).
struct LegacyMatchSlot {
  uint32_t match_kind = 0;
  std::optional<std::string> text;
  std::optional<int32_t> text_len;
  std::optional<LegacyPattern> pattern;

  bool operator==(const LegacyMatchSlot &) const = default;
};

struct LegacyRule;

// One key of an fp_table with its list of false-positive entries (chain_rule records of which
// only value_class, flow_pattern and next are read). The entry list is stored at the key's
// index in the sorted key set.
struct LegacyFpKey {
  std::string key;
  std::vector<LegacyRule> entries;

  bool operator==(const LegacyFpKey &) const;
};

// An fp_table: entry_list_count is the number of distinct keys; no keys = an all-zero table.
struct LegacyFpTable {
  std::vector<LegacyFpKey> keys;

  bool operator==(const LegacyFpTable &) const = default;
};

// A chain_rule, every field. Absent texts are NULL pointers; an absent *_len defaults to the
// length of its text. `func_filter` absent = NULL pointer; present = a typed_map of the names.
struct LegacyRule {
  uint64_t rule_id = 0;
  std::optional<std::string> rule_info;
  std::optional<std::string> value_class;
  LegacyPattern flow_pattern;
  int32_t flow_mark = 0;
  LegacyMatchSlot match1;
  LegacyMatchSlot match2;
  LegacyMatchSlot match3;
  std::optional<std::string> param_suffix;
  std::optional<uint64_t> param_suffix_len;
  uint32_t script_match_kind = 0;
  std::optional<std::string> script_suffix;
  std::optional<uint64_t> script_suffix_len;
  LegacyPattern script_pattern;
  int32_t mail_check = 0;
  int32_t rule_level = 0;
  std::optional<std::vector<std::string>> func_filter;
  uint32_t use_func_filter = 0;
  int32_t rule_kind = 0;
  int32_t rule_type = 0;
  int32_t use_param_set = 0;
  std::vector<std::string> param_set;
  LegacyFpTable fp_table;
  int32_t rule_flags = 0;
  char first_char = 0;
  std::optional<std::string> prefix;
  std::optional<uint64_t> prefix_len;
  uint32_t match_mode = 0;

  bool operator==(const LegacyRule &) const = default;
};

// A rule_group; `members` are rule_id values of rules in LegacyDatabase::rules, in list order.
struct LegacyGroup {
  uint32_t group_id = 0;
  std::optional<std::string> group_name;
  uint32_t group_default = 0;
  std::vector<uint64_t> members;

  bool operator==(const LegacyGroup &) const = default;
};

// A param_pattern; its pattern_count is pattern.StoredCount().
struct LegacyParamPattern {
  LegacyPattern pattern;
  int32_t rce_mark = 0;

  bool operator==(const LegacyParamPattern &) const = default;
};

// The func_info value of a func_dict entry, stored as 8 bytes: call_code, marker,
// '0' + param_check, then zeros.
struct LegacyFuncInfo {
  char call_code = 0;
  char marker = 0;
  int param_check = 0;  // FUNC_CHECK_* flags, 0 to 9

  bool operator==(const LegacyFuncInfo &) const = default;
};

// The db_root and everything it reaches. Maps keep the order given here as insertion order.
// Empty lists give NULL list pointers and maps without a table.
struct LegacyDatabase {
  std::vector<LegacyParamPattern> param_patterns;
  std::vector<std::pair<std::string, LegacyFuncInfo>> func_dict;
  std::vector<std::string> domain_map;  // keys; 8 zero value bytes
  std::vector<LegacyRule> rules;        // rule_list, in order
  std::vector<LegacyGroup> groups;      // group_list, in order
  // letter -> function name; the value bytes are the name with its NUL, zero-padded to at
  // least 8 bytes.
  std::vector<std::pair<std::string, std::string>> letter_map;
  std::vector<std::string> func_dict_extra;  // keys; 8 zero value bytes
  LegacyFpTable fp_table;
  int64_t db_sig = 0;
  std::vector<std::string> target_set;

  bool operator==(const LegacyDatabase &) const = default;
};

// One entry of the script index. `base` absent stores a NULL base-name pointer. `rules` absent
// writes no rule files for the entry; present (even empty: a file whose slot 0 is NULL) writes
// base + ".srule" and base + ".sruledump".
struct LegacyScript {
  std::string key;
  std::optional<std::string> base;
  std::optional<std::vector<LegacyRule>> rules;

  bool operator==(const LegacyScript &) const = default;
};

// A rules whitelist file beside the database: its path under the base directory (the default
// "rules_whitelist", or "applications/<name>"), its api version (3 or 4) and its lists.
struct LegacyWhitelist {
  std::string path;
  uint32_t version = 4;
  std::vector<WhitelistEntry> entries;

  bool operator==(const LegacyWhitelist &) const = default;
};

// A whole description: the rules database, the per-script files and the whitelist files.
struct LegacyDescription {
  LegacyDatabase database;
  std::vector<LegacyScript> scripts;
  std::vector<LegacyWhitelist> whitelists;

  bool operator==(const LegacyDescription &) const = default;
};

inline bool LegacyFpKey::operator==(const LegacyFpKey &o) const {
  return key == o.key && entries == o.entries;
}

}  // namespace zelt::rules

#endif  // ZELT_RULES_LEGACY_MODEL_H
