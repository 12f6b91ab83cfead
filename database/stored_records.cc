#include "database/stored_records.h"

#include <pcre.h>

#include <cstring>

#include "containers/rev_ordered_set_internal.h"
#include "util/coding.h"
#include "util/compiled_pattern.h"
#include "util/pcre_bytecode.h"

namespace zelt {
namespace {

// pcre_exec follows the addresses these flags name (character tables; a mark it writes).
constexpr unsigned long kPcreAddressExtraFlags = PCRE_EXTRA_TABLES | PCRE_EXTRA_MARK;

bool FuncInfoFits(const void *value, const StoredBounds &bounds) {
  return bounds.Holds(value, sizeof(func_info));
}

bool NameBytesFit(const void *value, const StoredBounds &bounds) { return bounds.HoldsText(value); }

// The value is itself a stored pointer, so it is decoded first and the text it names is tested,
// not the value bytes.
bool TextPointerFits(const void *value, const StoredBounds &bounds) {
  const char *text = DecodePointer<const char>(value);
  return text == nullptr || bounds.HoldsText(text);
}

MapValueRule ValueRuleOf(StoredMapKind kind) {
  switch (kind) {
    case StoredMapKind::kFuncInfo:
      return {sizeof(func_info), FuncInfoFits};
    case StoredMapKind::kNameBytes:
      // Size 0 because a name has no fixed length; NameBytesFit looks for its end instead.
      return {0, NameBytesFit};
    case StoredMapKind::kTextPointer:
      return {sizeof(void *), TextPointerFits};
    case StoredMapKind::kKeysOnly:
      break;
  }
  return {0, nullptr};
}

}  // namespace

RecordChecks::RecordChecks(const void *arena)
    : span_(ArenaSpan::Of(arena)),
      bounds_(StoredBounds::Of(arena, span_.size)),
      allowance_(LegacyStepAllowance(span_.size)),
      steps_(allowance_) {}

bool RecordChecks::Map(const typed_map *map, StoredMapKind kind) {
  return MapFitsIn(&map->head, bounds_, ValueRuleOf(kind), &steps_);
}

bool RecordChecks::Set(const rev_ordered_set *set) { return SetFitsIn(set, bounds_, &steps_); }

bool RecordChecks::ExtraFits(const void *extra) const {
  if (extra == nullptr) return true;
  if (!span_.Holds(extra, sizeof(pcre_extra))) return false;
  pcre_extra e;
  // Copied out because a stored record need not be aligned for pcre_extra.
  std::memcpy(&e, extra, sizeof e);
  if ((e.flags & kPcreAddressExtraFlags) != 0) return false;
  return (e.flags & PCRE_EXTRA_STUDY_DATA) == 0 ||
         (span_.Holds(e.study_data, kStudyDataSize) && StudyDataFits(e.study_data));
}

bool RecordChecks::PatternInPlace(const void *code, const void *extra) const {
  if (code == nullptr) return true;
  if (!span_.Holds(code, kCompiledPatternHeaderSize) || !ExtraFits(extra)) return false;
  size_t recorded = 0;
  const int rc = pcre_fullinfo(static_cast<const pcre *>(code), nullptr, PCRE_INFO_SIZE, &recorded);
  // pcre_exec tests the same magic number and refuses such a block, so its contents need no
  // further check.
  if (rc == PCRE_ERROR_BADMAGIC || rc == PCRE_ERROR_BADENDIANNESS) return true;
  // Bytes from the header to the arena's end: with start 1000, size 500 and code at 1200, 300
  // remain. The Holds test above keeps this from wrapping.
  const uint64_t rest = span_.start + span_.size - reinterpret_cast<uintptr_t>(code);
  return CompiledPatternFits(code, rest);
}

RuleFault RecordChecks::RuleFields(const chain_rule *rule) {
  const auto slot_text_fits = [&](const match_slot &slot) {
    const char *text = slot.text;
    const int32_t length = slot.text_len;
    // A prefix condition compares text_len bytes of its text.
    if (slot.match_kind == MATCH_KIND_PREFIX && length > 0 && text == nullptr) return false;
    // A negative length counts as 0, which leaves only the NUL to be found; cast directly, it
    // would become a huge size.
    return TextOfLength(text, length > 0 ? static_cast<uint64_t>(length) : 0);
  };
  if (!Text(rule->rule_info) || !Text(rule->value_class) ||
      !TextOfLength(rule->prefix, rule->prefix_len) ||
      !TextOfLength(rule->param_suffix, rule->param_suffix_len) ||
      !TextOfLength(rule->script_suffix, rule->script_suffix_len) ||
      !slot_text_fits(rule->match1) || !slot_text_fits(rule->match2) ||
      !slot_text_fits(rule->match3)) {
    return RuleFault::kText;
  }
  const typed_map *filter = rule->func_filter;
  if (filter != nullptr && filter != last_filter_) {
    if (!span_.Holds(filter, sizeof(typed_map)) || !Map(filter, StoredMapKind::kKeysOnly)) {
      return RuleFault::kFuncFilter;
    }
    // Remembered only after passing, so a faulty filter is never skipped. Only the latest is kept:
    // filters A, A, B, A cost three map checks.
    last_filter_ = filter;
  }
  if (!Set(&rule->param_set)) return RuleFault::kParamSet;
  if (!Set(&rule->fp_table.keys)) return RuleFault::kFpKeys;
  const pattern_slot script = rule->script_pattern;
  if (script.pattern_count > 0 && !PatternInPlace(script.code, nullptr)) return RuleFault::kPattern;
  return RuleFault::kNone;
}

RuleFault RecordChecks::RuleInPlace(const chain_rule *rule) {
  const RuleFault fields = RuleFields(rule);
  if (fields != RuleFault::kNone) return fields;
  const auto slot_fits = [&](const pattern_slot &slot) {
    return slot.pattern_count <= 0 || PatternInPlace(slot.code, slot.extra);
  };
  const auto match_fits = [&](const match_slot &slot) {
    return slot.match_kind != MATCH_KIND_PATTERN || slot_fits(slot.pattern);
  };
  if (!slot_fits(rule->flow_pattern) || !match_fits(rule->match1) ||
      !match_fits(rule->match2) || !match_fits(rule->match3)) {
    return RuleFault::kPattern;
  }
  const fp_table &table = rule->fp_table;
  const fp_entry_slot *lists = table.entry_lists;
  const int32_t count = table.entry_list_count;
  if (lists == nullptr || count <= 0) return RuleFault::kNone;
  if (!span_.Holds(lists, sizeof(fp_entry_slot) * static_cast<uint64_t>(count))) {
    return RuleFault::kFpTable;
  }
  bool entry_fault = false;
  const auto entry_fits = [&](const chain_rule *entry) {
    entry_fault = !Text(entry->value_class) || !slot_fits(entry->flow_pattern);
    return !entry_fault;
  };
  const auto next = [](const chain_rule *r) { return r->next; };
  for (int32_t i = 0; i < count; ++i) {
    if (!WalkList(span_, lists[i].first, next, entry_fits, &steps_)) {
      return entry_fault ? RuleFault::kFpEntry : RuleFault::kFpTable;
    }
  }
  return RuleFault::kNone;
}

}  // namespace zelt
