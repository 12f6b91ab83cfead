// Inspection of arena files.
//
// An arena dump is read with the restorer's own steps (shared-storage/dump_reader.h), so that
// every refusal is the restorer's and comes with the offset of the field it concerns; a mapped
// dump is mapped by the library's loader. The arena's header is then checked as the loaders
// check it, and slot 0 of its pointer table is read as the kind of root its block holds:
//
//   BLOCK OF SLOT 0       ROOT          FILES
//   2392 bytes            db_root       .rules, .rulesdump
//   464 bytes             chain_rule    .srule, .sruledump (the first rule of the list)
//   32 bytes              typed_map     autorules.slist, autorules.slistdump
//
// (a block is at most one block header larger than the record it was allocated for). Each root
// is walked with its loader's checks (CheckLegacyArena for a database, the checks of a rule used
// as stored for a script's rules, the stored-map check for the index) before anything is read.
#include "rules/inspect_legacy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database/arena_span.h"
#include "database/legacy_refusal.h"
#include "database/refusal_text.h"
#include "database/stored_records.h"
#include "rules/inspect_failure.h"
#include "rules/inspect_pattern.h"
#include "shared-storage/arena_check.h"
#include "shared-storage/dump_reader.h"
#include "shared-storage/mmap_dump_internal.h"
#include "shared-storage/region_format.h"
#include "util/coding.h"
#include "util/raii.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

using dump::MapRefusal;
using dump::Refusal;

// Loads or maps an arena, checks it and renders its records as JSON. InspectArenaDump reads the
// data into its own buffer and applies the relocations; InspectMappedDump uses the file where it
// is mapped. Both pass the arena to ArenaContent, which picks the root's kind with RootKindOf and
// runs the matching walk before calling Database, RuleList or ScriptIndex. Those builders follow
// stored pointers without bounds checks, so the walk must come first, and the arena must outlive
// them. Refusals become InspectFailure, with arena offsets shifted to file offsets.
constexpr uint64_t kDumpHeaderBytes = 21;
constexpr uint64_t kMappedHeaderBytes = 32;

// =============================================================================================
// Refusals of the containers
// =============================================================================================

// Where the bytes of the arena begin in the file (the relocation entries come before them in
// an arena dump), for the offsets of refusals inside the arena.
struct ArenaPlacement {
  // Added to an arena offset to give a file offset. It is 32 in a mapped dump; in an arena dump
  // with 3 relocation entries it is 21 + 16 * 3 = 69.
  uint64_t data_offset;
};

// The reader's refusal with its offset in the file; the refusals whose place depends on the
// file (the data, an entry) name it, the others take the shared text as it is.
InspectFailure DumpFailure(Refusal r, const dump::DumpLayout *layout, uint64_t entry) {
  const uint64_t data = layout != nullptr ? layout->data_offset : kDumpHeaderBytes;
  const uint64_t entry_at = kDumpHeaderBytes + 16 * entry;
  const RefusalText t = TextOf(r);
  if (t.reason == nullptr) {
    return InspectFailure("dump", "refused by the dump reader (" +
                                      std::to_string(static_cast<int>(r)) + ")");
  }
  switch (r) {
    case Refusal::kNoData:
    case Refusal::kDataMostlyMissing:
    case Refusal::kSeekData:
    case Refusal::kDataRead:
      return InspectFailure(t.check, t.reason, data);
    case Refusal::kChecksum:
      return InspectFailure(t.check,
                            "the CRC of the data from offset " + std::to_string(data) +
                                " differs from the stored crc",
                            t.offset);
    case Refusal::kSeekEntries:
      return InspectFailure(t.check, t.reason, kDumpHeaderBytes);
    case Refusal::kEntryRead:
    case Refusal::kEntryPos:
    case Refusal::kEntryTarget:
    case Refusal::kEntryOrder:
    case Refusal::kEntryValue:
      return InspectFailure(t.check, std::string(t.reason) + " (entry " + std::to_string(entry) + ")",
                            entry_at);
    case Refusal::kArenaMagic:
      return InspectFailure(t.check, t.reason, data + 4);
    case Refusal::kArenaSize:
      return InspectFailure(t.check, t.reason, data + 8);
    default:
      break;
  }
  return InspectFailure(t.check, t.reason,
                        t.offset >= 0 ? std::optional<uint64_t>(t.offset) : std::nullopt);
}

InspectFailure MapFailure(MapRefusal r) {
  const RefusalText t = TextOf(r);
  if (t.reason == nullptr) return InspectFailure("map", "refused by the mapped-dump loader");
  return InspectFailure(t.check, t.reason,
                        t.offset >= 0 ? std::optional<uint64_t>(t.offset) : std::nullopt);
}

InspectFailure WalkFailure(LegacyRefusal r, std::optional<uint64_t> arena_offset,
                           const ArenaPlacement &where) {
  const RefusalText t = TextOf(r);
  if (t.reason == nullptr) return InspectFailure("legacy", "refused by the database loader's walk");
  std::string reason = t.reason;
  std::optional<uint64_t> offset;
  if (arena_offset) {
    reason += " (record at arena offset " + std::to_string(*arena_offset) + ")";
    offset = where.data_offset + *arena_offset;
  }
  return InspectFailure(t.check, reason, offset);
}

// kNone is a meaningful input here: it means that no rule failed its own checks but the walk along
// the `next` links did, which is what the last sentence says.
const char *RuleFaultText(RuleFault fault) {
  switch (fault) {
    case RuleFault::kNone:
      break;
    case RuleFault::kText:
      return "a text or its length leaves the arena";
    case RuleFault::kFuncFilter:
      return "its func_filter leaves the arena or does not end";
    case RuleFault::kParamSet:
      return "its param_set leaves the arena";
    case RuleFault::kFpKeys:
      return "its false-positive key set leaves the arena";
    case RuleFault::kPattern:
      return "a compiled pattern is not one the matcher can run in place";
    case RuleFault::kFpTable:
      return "its false-positive table or an entry list leaves the arena";
    case RuleFault::kFpEntry:
      return "a false-positive entry's value_class or flow pattern leaves the arena";
  }
  return "the list leaves the arena or does not end";
}

// =============================================================================================
// Records
// =============================================================================================

uint64_t ArenaOffset(const void *arena, const void *p) {
  // The subtraction is done on integers because a refused pointer need not belong to the same
  // object as the arena. The result is an offset only for a pointer at or above the arena's start;
  // one below it would wrap around.
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(arena);
}

// A set's texts as inserted (the set stores each reversed).
Json SetTexts(const rev_ordered_set &set) {
  Json texts = Json::array();
  const rev_ordered_item *items = set.rev_items;
  // A set without an item array gives an empty list, whatever its count says.
  for (uint32_t i = 0; items != nullptr && i < set.rev_count; ++i) {
    const char *stored = items[i].text;
    // A NULL text is kept as an empty string instead of being skipped, because FpTable pairs these
    // texts with entry lists by position. A stored "php." comes out as ".php".
    std::string text = stored != nullptr ? stored : "";
    std::reverse(text.begin(), text.end());
    texts.push_back(text);
  }
  return texts;
}

// The keys of a stored map with their value bytes, sorted by key.
template <typename Value>
std::vector<std::pair<std::string, Value>> MapEntries(const typed_map &map,
                                                      Value (*read)(const void *)) {
  // `read` turns the address of a value into a Value, and what it returns is what the entry keeps.
  // Callers name Value explicitly, since a lambda cannot be used to deduce it from a function
  // pointer parameter. A NULL key ends the walk.
  std::vector<std::pair<std::string, Value>> entries;
  map_cursor cursor = map_iter_();
  while (const char *key = map_next_(&map.head, &cursor)) {
    entries.emplace_back(key, read(map_value_(&cursor)));
  }
  // Makes the output independent of the order in which the map yields its keys.
  std::sort(entries.begin(), entries.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  return entries;
}

Json MapKeys(const typed_map &map) {
  Json keys = Json::array();
  // The reader ignores the value's address and returns 0, so this works for a map with any type of
  // value.
  for (const auto &[key, ignored] : MapEntries<int>(map, [](const void *) { return 0; })) {
    keys.push_back(key);
  }
  return keys;
}

// A slot's pattern with the pcre_extra given: the one stored, for the patterns whose extra the
// loader checks and the matcher uses.
Json SlotWith(const pattern_slot &slot, const void *extra) {
  Json j = Json::object();
  j["count"] = Field(slot.pattern_count);
  if (slot.pattern_count <= 0) {
    j["present"] = false;
    return j;
  }
  j["present"] = true;
  j.update(PatternInfo(slot.code, extra));
  return j;
}

Json Slot(const pattern_slot &slot) { return SlotWith(slot, slot.extra); }

Json MatchSlot(const match_slot &slot) {
  Json j = Json::object();
  // The raw kind comes first, so a slot of neither kind below still shows its number and nothing
  // else.
  j["match_kind"] = Field(slot.match_kind);
  if (slot.match_kind == MATCH_KIND_PREFIX) {
    j["text"] = TextOrNull(slot.text);
    j["text_len"] = Field(slot.text_len);
  } else if (slot.match_kind == MATCH_KIND_PATTERN) {
    j["pattern"] = Slot(slot.pattern);
  }
  return j;
}

// Names the four low bits, in bit order: flags of 5 give "target_check" and
// "read_only_open_exemption". Higher bits get no name, but Rule prints the raw number beside this
// list.
Json RuleFlagNames(int32_t flags) {
  Json names = Json::array();
  if (flags & 1) names.push_back("target_check");
  if (flags & 2) names.push_back("fp_target_check");
  if (flags & 4) names.push_back("read_only_open_exemption");
  if (flags & 8) names.push_back("request_init");
  return names;
}

Json Rule(const chain_rule &rule);

// Describes a table whose keys and entry lists are parallel: the list at position i belongs to the
// key at position i. The number of lists drives the loop, so keys beyond that number are not
// shown.
Json FpTable(const fp_table &table) {
  Json j = Json::object();
  j["entry_list_count"] = Field(table.entry_list_count);
  const Json keys = SetTexts(table.keys);
  Json lists = Json::array();
  const fp_entry_slot *slots = table.entry_lists;
  for (int32_t i = 0; slots != nullptr && i < table.entry_list_count; ++i) {
    Json list = Json::object();
    // A list without a key at its position gets null: with 3 lists and 2 keys, the third has a
    // null key but its entries are still printed.
    list["key"] = static_cast<size_t>(i) < keys.size() ? keys[i] : Json(nullptr);
    Json entries = Json::array();
    // The entries are chain_rule records linked by `next`, of which only the value class and the
    // flow pattern are printed. The loop ends at a NULL link, which the earlier walk must have
    // shown to exist.
    for (const chain_rule *e = slots[i].first; e != nullptr; e = e->next) {
      Json entry = Json::object();
      entry["value_class"] = TextOrNull(e->value_class);
      // The NULL test has to come first, as a value class may be absent. Only its first character
      // decides.
      entry["empty_values_only"] = e->value_class != nullptr && e->value_class[0] == 'A';
      entry["flow_pattern"] = Slot(e->flow_pattern);
      entries.push_back(entry);
    }
    list["entries"] = entries;
    lists.push_back(list);
  }
  // Each element holds both the key and its entries, although the member is named after the keys
  // alone.
  j["keys"] = lists;
  return j;
}

Json RuleMatch(const chain_rule &rule) {
  Json j = Json::object();
  switch (rule.match_mode) {
    case MATCH_MODE_PATTERN:
      j["mode"] = "pattern";
      j["flow_pattern"] = Slot(rule.flow_pattern);
      break;
    case MATCH_MODE_PREFIX:
      j["mode"] = "prefix";
      j["prefix"] = TextOrNull(rule.prefix);
      j["prefix_len"] = Field(rule.prefix_len);
      break;
    // Takes every mode other than the two above, not one particular value; the raw match_mode
    // added below shows which one was stored.
    default:
      j["mode"] = "first_char";
      // Built with an explicit length of one, so even a zero byte is kept as a character instead
      // of giving an empty string.
      j["first_char"] = std::string(1, rule.first_char);
      break;
  }
  j["match_mode"] = Field(rule.match_mode);
  j["flow_mark"] = Field(rule.flow_mark);
  return j;
}

// The conditions that are set; an empty object when the rule has none.
Json RuleConditions(const chain_rule &rule) {
  Json j = Json::object();
  const match_slot *slots[] = {&rule.match1, &rule.match2, &rule.match3};
  const char *names[] = {"match1", "match2", "match3"};
  for (int i = 0; i < 3; ++i) {
    const uint32_t kind = slots[i]->match_kind;
    if (kind == MATCH_KIND_PREFIX || kind == MATCH_KIND_PATTERN) j[names[i]] = MatchSlot(*slots[i]);
  }
  if (rule.param_suffix_len != 0) {
    j["param_suffix"] = TextOrNull(rule.param_suffix);
    j["param_suffix_len"] = Field(rule.param_suffix_len);
  }
  if (rule.script_match_kind == 1) {
    j["script_suffix"] = TextOrNull(rule.script_suffix);
    j["script_suffix_len"] = Field(rule.script_suffix_len);
  } else if (rule.script_match_kind == 2) {
    // The matcher runs a script pattern without its pcre_extra, so no load checks the extra a
    // rule stores for it: it is described as it is matched, the stored pointer never followed.
    j["script_pattern"] = SlotWith(rule.script_pattern, nullptr);
  }
  if (rule.mail_check != 0) j["mail_check"] = Field(rule.mail_check);
  if (rule.use_func_filter != 0 || rule.func_filter != nullptr) {
    Json filter = Json::object();
    filter["used"] = rule.use_func_filter != 0;
    filter["functions"] = rule.func_filter != nullptr ? MapKeys(*rule.func_filter) : Json::array();
    j["func_filter"] = filter;
  }
  if (rule.use_param_set != 0 || rule.param_set.rev_count != 0) {
    Json set = Json::object();
    set["used"] = rule.use_param_set != 0;
    set["endings"] = SetTexts(rule.param_set);
    j["param_set"] = set;
  }
  return j;
}

Json Rule(const chain_rule &rule) {
  Json j = Json::object();
  j["rule_id"] = Field(rule.rule_id);
  // Keeps only the low 32 bits of the id; the member before it has the value in full.
  j["chain_id"] = static_cast<uint32_t>(rule.rule_id);
  j["rule_info"] = TextOrNull(rule.rule_info);
  j["rule_level"] = Field(rule.rule_level);
  j["rule_kind"] = Field(rule.rule_kind);
  j["rule_type"] = Field(rule.rule_type);
  j["rule_flags"] = Field(rule.rule_flags);
  j["flags"] = RuleFlagNames(rule.rule_flags);
  j["match"] = RuleMatch(rule);
  j["conditions"] = RuleConditions(rule);
  // A table without lists sends the false-positive check to the database's table.
  j["fp_table"] = rule.fp_table.entry_list_count > 0 ? FpTable(rule.fp_table) : Json(nullptr);
  return j;
}

// Runs until a NULL `next`, so the caller must already have checked that the list ends inside the
// arena. A NULL first rule gives an empty array.
Json RuleList(const chain_rule *first) {
  Json rules = Json::array();
  for (const chain_rule *r = first; r != nullptr; r = r->next) rules.push_back(Rule(*r));
  return rules;
}

// Mirrors the first three bytes of a func_dict value, which Database copies by this type's size.
// Changing a field changes how many bytes are read from the arena.
struct FuncInfoValue {
  char call_code;
  char marker;
  char param_check;
};

// Describes a whole database from its root. It follows every list, map and pattern pointer without
// checking it, so it may be called only after CheckLegacyArena has accepted the arena.
Json Database(const db_root &root) {
  Json j = Json::object();
  j["type"] = "legacy_database";
  j["db_sig"] = Field(root.db_sig);
  j["rules"] = RuleList(root.rule_list);
  Json groups = Json::array();
  for (const rule_group *g = root.group_list; g != nullptr; g = g->next) {
    Json group = Json::object();
    group["group_id"] = Field(g->group_id);
    group["group_name"] = TextOrNull(g->group_name);
    group["group_default"] = Field(g->group_default);
    Json members = Json::array();
    for (const struct group_member *m = g->members; m != nullptr; m = m->next) {
      // A member is shown by the id of the rule it points to, so the group can be matched with
      // "rules" without printing the rule twice.
      members.push_back(Field(m->rule->rule_id));
    }
    group["members"] = members;
    groups.push_back(group);
  }
  j["groups"] = groups;

  Json functions = Json::array();
  const auto read_info = [](const void *v) {
    FuncInfoValue info;
    std::memcpy(&info, v, sizeof info);
    return info;
  };
  for (const auto &[name, info] : MapEntries<FuncInfoValue>(root.func_dict, +read_info)) {
    Json f = Json::object();
    f["name"] = name;
    f["letter"] = std::string(1, info.call_code);
    f["marker"] = std::string(1, info.marker);
    // The value is stored as a digit character: '2' - '0' gives the number 2. The subtraction
    // yields an int, so JSON shows a number and not a character.
    f["param_check"] = info.param_check - '0';
    functions.push_back(f);
  }
  j["func_dict"] = functions;
  Json letters = Json::array();
  // The value bytes are the text itself, ending in a zero byte. The values read by ScriptIndex are
  // different: they hold a pointer to the text.
  const auto read_name = [](const void *v) { return std::string(static_cast<const char *>(v)); };
  for (const auto &[letter, name] : MapEntries<std::string>(root.letter_map, +read_name)) {
    Json l = Json::object();
    l["letter"] = letter;
    l["function"] = name;
    letters.push_back(l);
  }
  j["letter_map"] = letters;
  j["func_dict_extra"] = MapKeys(root.func_dict_extra);
  j["domains"] = MapKeys(root.domain_map);
  j["targets"] = SetTexts(root.target_set);
  j["fp_table"] = FpTable(root.fp_table);
  Json params = Json::array();
  for (const param_pattern *p = root.param_patterns; p != nullptr; p = p->next) {
    Json pattern = Json::object();
    pattern["count"] = Field(p->pattern_count);
    pattern["rce_mark"] = Field(p->rce_mark);
    // As in Slot, the code and extra pointers are used only when the count says there is a
    // pattern.
    if (p->pattern_count > 0) pattern["pattern"] = PatternInfo(p->code, p->extra);
    params.push_back(pattern);
  }
  j["param_patterns"] = params;
  return j;
}

Json ScriptIndex(const typed_map &index) {
  Json j = Json::object();
  j["type"] = "script_index";
  Json scripts = Json::array();
  // The entries hold pointers into the arena, not copies; TextOrNull then copies each text into
  // the document, which can therefore outlive the arena.
  const auto read_base = [](const void *v) { return DecodePointer<const char>(v); };
  for (const auto &[key, base] : MapEntries<const char *>(index, +read_base)) {
    Json s = Json::object();
    s["key"] = key;
    s["base"] = TextOrNull(base);
    scripts.push_back(s);
  }
  j["scripts"] = scripts;
  return j;
}

// =============================================================================================
// The root of an arena
// =============================================================================================

enum class RootKind { kNoTable, kBadTable, kNone, kDatabase, kRule, kIndex, kUnknown };

// The kind of slot 0's record by the size of its block, which the arena's header check and the
// pointer-table lookup have placed inside the arena.
RootKind RootKindOf(void *arena, void **root) {
  // The header is copied into a local before its fields are used. The steps after it go from the
  // table, to slot 0, to the header of the block slot 0 points at, each needing the one before.
  arena_header h;
  std::memcpy(&h, arena, sizeof h);
  // Without a table there is no root at all (the lookup would say so on standard error).
  if (h.pointer_table == nullptr) return RootKind::kNoTable;
  *root = ArenaPointerWithNumber(arena, 0);
  if (*root == nullptr) {
    // An empty slot, or a table that does not lie in the arena with all its slots.
    const ArenaFault fault = CheckArenaAddresses(static_cast<const uint8_t *>(arena), h.arena_size);
    // The lookup gives NULL both for an empty slot and for an unusable table, so the address check
    // is run to tell them apart. Only a pointer-table fault counts here; with any other result the
    // slot is taken as empty.
    return fault == ArenaFault::kPointerTable ? RootKind::kBadTable : RootKind::kNone;
  }
  const ArenaSpan span = ArenaSpan::Of(arena);
  // A block's header lies directly before its record. It must be inside the arena as well, which
  // is tested before it is read.
  const auto *header = static_cast<const uint8_t *>(*root) - kBlockHeaderSize;
  if (!span.Holds(header, kBlockHeaderSize)) return RootKind::kUnknown;
  block_header block;
  std::memcpy(&block, header, sizeof block);
  // Accepts a block as large as the record or up to one block header larger. A block of 464 bytes
  // is too small for a db_root, so that test fails and the next one takes it as a chain_rule.
  const auto fits = [&](uint64_t record) {
    return block.block_size >= record && block.block_size <= record + kBlockHeaderSize;
  };
  if (fits(sizeof(db_root))) return RootKind::kDatabase;
  if (fits(sizeof(chain_rule))) return RootKind::kRule;
  if (fits(sizeof(typed_map))) return RootKind::kIndex;
  return RootKind::kUnknown;
}

// Chooses the walk for the root's kind, throws if the walk refuses, and only then builds the
// document. The arena must have passed its header check, and nothing returned refers to it.
// `where` serves only to place refusals in the file.
Json ArenaContent(void *arena, const ArenaPlacement &where) {
  void *slot0 = nullptr;
  switch (RootKindOf(arena, &slot0)) {
    case RootKind::kNoTable:
      // 24 is the offset of the pointer_table field in the arena header, so in a mapped dump this
      // is file offset 32 + 24 = 56, the same as in MapFailure.
      throw InspectFailure("pointer_table", "the arena has no pointer table, so no root",
                           where.data_offset + 24);
    case RootKind::kBadTable:
      throw InspectFailure("pointer_table",
                           "pointer_table is not a block of the arena holding its slots",
                           where.data_offset + 24);
    case RootKind::kNone: {
      // What the writer of a script's rule file leaves for a script without rules; a database
      // or an index always has a root.
      Json j = Json::object();
      j["type"] = "script_rules";
      j["note"] = "slot 0 is empty: no rules";
      // The empty array gives the document the same shape as one with rules, so a reader of
      // "rules" needs no special case.
      j["rules"] = Json::array();
      return j;
    }
    case RootKind::kDatabase: {
      db_root *root = nullptr;
      uint64_t refused_at = 0;
      const LegacyRefusal r = CheckLegacyArena(arena, &root, &refused_at);
      if (r != LegacyRefusal::kNone) {
        // These two refusals come before any record below the root is reached, so refused_at is
        // not used for them.
        const bool record = r != LegacyRefusal::kNoRoot && r != LegacyRefusal::kRootOutside;
        throw WalkFailure(r, record ? std::optional<uint64_t>(refused_at) : std::nullopt, where);
      }
      return Database(*root);
    }
    case RootKind::kRule: {
      RecordChecks checks(arena);
      const auto *first = static_cast<const chain_rule *>(slot0);
      // Starts at the first rule so that the failure has a record to point at even when the walk
      // stops before visiting one.
      const chain_rule *refused = first;
      RuleFault fault = RuleFault::kNone;
      // The first record is tested on its own before the walk begins, and a failure there leaves
      // `fault` at kNone.
      const bool ok = checks.span().Holds(first, sizeof(chain_rule)) &&
                      WalkList(checks.span(), first, [](const chain_rule *r) { return r->next; },
                               [&](const chain_rule *r) {
                                 // Set before the check, so a refused rule is the one reported. If
                                 // a link is refused instead, this still names the last rule
                                 // visited and `fault` is the kNone of its passed check.
                                 refused = r;
                                 fault = checks.RuleInPlace(r);
                                 return fault == RuleFault::kNone;
                               });
      if (!ok) {
        const uint64_t at = ArenaOffset(arena, refused);
        throw InspectFailure("script_rule", std::string("a rule of the list: ") +
                                                RuleFaultText(fault) + " (record at arena offset " +
                                                std::to_string(at) + ")",
                             where.data_offset + at);
      }
      Json j = Json::object();
      j["type"] = "script_rules";
      j["rules"] = RuleList(first);
      return j;
    }
    case RootKind::kIndex: {
      auto *index = static_cast<typed_map *>(slot0);
      RecordChecks checks(arena);
      // The map kind tells the check that each value is a pointer to a text, which is how
      // ScriptIndex reads it. Using another kind would leave those pointers unchecked.
      if (!checks.Map(index, StoredMapKind::kTextPointer)) {
        const uint64_t at = ArenaOffset(arena, index);
        throw InspectFailure("script_index",
                             "the index map, or a base name it leads to, leaves the arena or "
                             "does not end (map at arena offset " + std::to_string(at) + ")",
                             where.data_offset + at);
      }
      return ScriptIndex(*index);
    }
    case RootKind::kUnknown:
      break;
  }
  // Reached for a record whose block size fits none of the known roots. The offset is that of the
  // record, not of the block header before it.
  throw InspectFailure("root", "slot 0 holds a record of no known kind (" +
                                   std::to_string(ArenaOffset(arena, slot0)) + " in the arena)",
                       where.data_offset + ArenaOffset(arena, slot0));
}

}  // namespace

// =============================================================================================
// API
// =============================================================================================

Json InspectArenaDump(const std::string &path) {
  // The "e" in the mode asks for close-on-exec, as O_CLOEXEC does for open.
  UniqueFile f(std::fopen(path.c_str(), "rbe"));
  if (!f) throw DumpFailure(Refusal::kOpen, nullptr, 0);
  // For the offsets of a refusal only: where the data would begin by the header as stored.
  dump_header stored{};
  dump::DumpLayout as_stored;
  as_stored.data_offset = kDumpHeaderBytes;
  if (std::fread(&stored, 1, sizeof stored, f.get()) == sizeof stored) {
    const uint64_t relocs = stored.reloc_count;
    // The bound keeps the product from overflowing: 16 * 2^59 is 2^63, which still fits in 64
    // bits. For a larger count, or a header that cannot be read in full, the offset stays at 21.
    if (relocs < (uint64_t{1} << 59)) as_stored.data_offset = kDumpHeaderBytes + 16 * relocs;
  }
  // The read above moved the file position, and ReadLayout has to see the header from its first
  // byte.
  std::rewind(f.get());
  dump::DumpLayout layout;
  if (const Refusal r = dump::ReadLayout(f.get(), &layout); r != Refusal::kNone) {
    // Uses the offsets guessed from the stored header, since a refused layout cannot be relied on
    // to be filled in.
    throw DumpFailure(r, &as_stored, 0);
  }
  // Owned by this function, so the buffer is freed on every way out, including a refusal thrown by
  // ArenaContent.
  std::unique_ptr<uint8_t, decltype(&std::free)> arena(
      static_cast<uint8_t *>(std::malloc(layout.data_size)), &std::free);
  if (!arena) throw DumpFailure(Refusal::kAlloc, &layout, 0);
  uint64_t entry = 0;
  Refusal r = dump::LoadData(f.get(), layout, ZELT_DUMP_KEY, arena.get());
  // Runs only on data that loaded without a refusal. On a refusal `entry` names the relocation
  // entry concerned, which DumpFailure turns into a file offset; otherwise it is of no interest.
  if (r == Refusal::kNone) r = dump::ApplyRelocations(f.get(), layout, arena.get(), &entry);
  if (r == Refusal::kNone) {
    // The restorer's own check of the header; the addresses are checked where they are read.
    const ArenaFault fault = CheckArenaHeader(arena.get(), layout.data_size);
    if (fault == ArenaFault::kMagic) r = Refusal::kArenaMagic;
    // An arena that is too small is reported under the same refusal as a wrong size. Other faults
    // leave `r` at kNone.
    if (fault == ArenaFault::kSize || fault == ArenaFault::kTooSmall) r = Refusal::kArenaSize;
  }
  if (r != Refusal::kNone) throw DumpFailure(r, &layout, entry);

  Json j = Json::object();
  j["kind"] = "arena_dump";
  j["data_size"] = Field(layout.data_size);
  j["crc"] = Field(layout.crc);
  j["reloc_count"] = Field(layout.reloc_count);
  j["content"] = ArenaContent(arena.get(), ArenaPlacement{layout.data_offset});
  return j;
}

// The loader does the mapping and its own checks, so no relocation step follows: the pointers in
// the arena are absolute and usable at the address where it was mapped.
Json InspectMappedDump(const std::string &path) {
  brp_release_fn release = nullptr;
  MapRefusal reason = MapRefusal::kNone;
  void *arena = dump::MapDumpWithReason(path.c_str(), &release, &reason);
  if (arena == nullptr) throw MapFailure(reason);
  // A local guard instead of a call at the end, because ArenaContent may throw and the mapping has
  // to be released then too. It is set up only after the NULL test, so `fn` is called with an
  // arena that was really mapped.
  struct Release {
    brp_release_fn fn;
    void *arena;
    ~Release() { fn(arena); }
  } release_at_exit{release, arena};
  mmapdumpfile header;
  // The arena pointer is just past the 32-byte file header, which is in the same mapping, so
  // stepping back by that size reaches it.
  std::memcpy(&header, static_cast<uint8_t *>(arena) - kMappedHeaderBytes, sizeof header);
  Json j = Json::object();
  j["kind"] = "mapped_dump";
  // The braces make a temporary copy, so the JSON value does not bind a reference to a field of
  // the packed header, the purpose Field serves elsewhere.
  j["mmap_ptr"] = uint64_t{header.mmap_ptr};
  j["data_size"] = uint64_t{header.data_size};
  j["content"] = ArenaContent(arena, ArenaPlacement{kMappedHeaderBytes});
  return j;
}

}  // namespace zelt::rules
