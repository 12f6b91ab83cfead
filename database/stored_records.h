// Load-time checks of the records a legacy arena holds beside its lists: the texts, maps,
// reverse ordered sets and compiled patterns that the checks read in place. The loaders run
// them once, before an arena is installed, so that nothing a check follows later can leave the
// arena, loop or run unbounded.
//
// The structural checks of a map and a set are the containers' own (MapFitsIn, SetFitsIn);
// what a map's values lead to is said here, per map. Every check is cheap per record (a text
// costs no scan, see StoredBounds::HoldsText) except the tables and the lists, which share one
// allowance of steps proportional to the arena's size (LegacyStepAllowance): a bucket, an
// entry, a set item and a list record each take a step.
#ifndef ZELT_DATABASE_STORED_RECORDS_H
#define ZELT_DATABASE_STORED_RECORDS_H

#include <cstdint>

#include "containers/map_internal.h"
#include "containers/stored_bounds.h"
#include "database/arena_span.h"
#include "zelt/containers.h"
#include "zelt/database.h"

namespace zelt {

// What the checks read of the values of each stored map.
enum class StoredMapKind {
  kKeysOnly,     // domain_map, func_dict_extra, func_filter: values are never read
  kFuncInfo,     // func_dict: the value bytes are a func_info
  kNameBytes,    // letter_map: the value bytes are a NUL-terminated name
  kTextPointer,  // the script index: an 8-byte pointer to a base-name text, or NULL
};

// Which part of a rule failed RecordChecks::RuleFields.
enum class RuleFault {
  kNone,
  kText,
  kFuncFilter,
  kParamSet,
  kFpKeys,
  kPattern,
  kFpTable,    // the false-positive table's array, or one of its entry lists
  kFpEntry,    // an entry's value_class or flow pattern
};

// The steps the checks of one arena of arena_size bytes may take: kLegacyStepsPerByte per byte.
// Tables of a valid arena are distinct blocks: each bucket slot and set item takes 8 bytes of
// it, each map entry and list record more. Two steps per byte leave room for a table shared by
// sixteen records and more (a builder may point several rules at one filter map) and still
// bound the work by the arena's size.
inline constexpr uint64_t kLegacyStepsPerByte = 2;
inline uint64_t LegacyStepAllowance(uint64_t arena_size) { return kLegacyStepsPerByte * arena_size; }

class RecordChecks {
 public:
  // The checks of an arena that passed the loaders' header checks.
  explicit RecordChecks(const void *arena);

  const ArenaSpan &span() const { return span_; }

  // The steps left of the allowance, for the walks over the arena's lists (WalkList), and the
  // steps taken so far.
  uint64_t *steps() { return &steps_; }
  uint64_t steps_taken() const { return allowance_ - steps_; }

  // NULL, or a text whose NUL lies in the arena.
  bool Text(const char *text) const { return text == nullptr || bounds_.HoldsText(text); }
  // NULL, or a text whose NUL and first `length` bytes lie in the arena.
  bool TextOfLength(const char *text, uint64_t length) const {
    return text == nullptr || (bounds_.HoldsText(text) && bounds_.Holds(text, length));
  }

  // A map whose head the caller has checked, as its readers use it (MapFitsIn).
  bool Map(const typed_map *map, StoredMapKind kind);
  // A set whose record the caller has checked (SetFitsIn).
  bool Set(const rev_ordered_set *set);

  // A compiled pattern that is used as stored (not converted): NULL, or a header in the arena
  // with its pcre_extra and study data there too, and either a pattern pcre_exec reads nothing
  // past or one it refuses at its magic number (another byte order, no pattern at all).
  bool PatternInPlace(const void *code, const void *extra) const;
  // The pcre_extra a pattern names, and its study data, in the arena; no flag that makes
  // pcre_exec follow another address; study data as pcre_study writes it (StudyDataFits).
  bool ExtraFits(const void *extra) const;

  // The fields of a rule that the matcher reads beside its patterns and lists: the texts
  // (rule_info, value_class, prefix, param_suffix, script_suffix, the match slots' texts with
  // their lengths), func_filter, param_set, the false-positive table's keys, and the script
  // pattern, which is used as stored. kNone when all fit.
  RuleFault RuleFields(const chain_rule *rule);

  // A rule whose 464 bytes lie in the arena and whose patterns are used as stored (a per-script
  // rule list; a group member that is not on the rule list): RuleFields, every pattern the
  // matcher may run (PatternInPlace), and its own false-positive table's entries.
  RuleFault RuleInPlace(const chain_rule *rule);

 private:
  ArenaSpan span_;
  StoredBounds bounds_;
  uint64_t allowance_;
  uint64_t steps_;
  const typed_map *last_filter_ = nullptr;  // a filter shared by neighbouring rules is checked once
};

}  // namespace zelt

#endif  // ZELT_DATABASE_STORED_RECORDS_H
