// The arena builder of the legacy model: the checks of what the records can hold, the record
// builder over one region arena, and the twin build that brp_dump_area needs.
//
// The builder allocates everything from the arena it is given, in a fixed order that depends
// only on the model, so two builds of one model in two arenas of the same size hold the same
// bytes except for pointer values. Allocation failure throws ArenaFull, which the twin build
// answers with a larger arena.
#include "rules/legacy_arena_builder.h"

#include <pcre.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "containers/map_internal.h"
#include "rules/compiled_pcre.h"
#include "rules/json_reader.h"
#include "util/coding.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

using json::Fail;

// =============================================================================================
// Model checks: what a builder could not store faithfully
// =============================================================================================

// The places are JSON pointers into the description (legacy_description.h), so that a fault
// found here is reported like a fault of the document.

// `place(i)` is the place of keys[i].
template <typename Place>
void CheckDistinct(const std::vector<std::string> &keys, const Place &place) {
  std::set<std::string> seen;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!seen.insert(keys[i]).second) Fail(place(i), "duplicate key \"" + keys[i] + "\"");
  }
}

template <typename V>
std::vector<std::string> Keys(const std::vector<std::pair<std::string, V>> &pairs) {
  std::vector<std::string> keys;
  for (const auto &p : pairs) keys.push_back(p.first);
  return keys;
}

// A pattern PCRE refuses, with PCRE's message and the offset where it stopped.
void CheckPattern(const LegacyPattern &p, const std::string &at) {
  if (!p.regex) return;
  try {
    if (p.study) {
      CompileAndStudyPcre(*p.regex, p.options);
    } else {
      CompilePcre(*p.regex, p.options);
    }
  } catch (const PcreError &e) {
    if (e.studying) Fail(at, "regex \"" + *p.regex + "\" cannot be studied: " + e.reason);
    Fail(at, "regex \"" + *p.regex + "\" does not compile: " + e.reason + " at offset " +
                 std::to_string(e.offset));
  }
}

void CheckRules(const std::vector<LegacyRule> &rules, const std::string &at);

void CheckFpTable(const LegacyFpTable &t, const std::string &at) {
  std::vector<std::string> keys;
  const std::string list = json::Member(at, "keys");
  for (size_t i = 0; i < t.keys.size(); ++i) {
    keys.push_back(t.keys[i].key);
    CheckRules(t.keys[i].entries, json::Member(json::Item(list, i), "entries"));
  }
  CheckDistinct(keys, [&](size_t i) { return json::Member(json::Item(list, i), "key"); });
}

void CheckRules(const std::vector<LegacyRule> &rules, const std::string &at) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const LegacyRule &r = rules[i];
    const std::string rule = json::Item(at, i);
    CheckPattern(r.flow_pattern, json::Member(rule, "flow_pattern"));
    CheckPattern(r.script_pattern, json::Member(rule, "script_pattern"));
    const std::pair<const LegacyMatchSlot *, const char *> slots[] = {
        {&r.match1, "match1"}, {&r.match2, "match2"}, {&r.match3, "match3"}};
    for (const auto &[slot, name] : slots) {
      if (slot->pattern) CheckPattern(*slot->pattern, json::Member(json::Member(rule, name), "pattern"));
    }
    if (r.func_filter) {
      const std::string filter = json::Member(rule, "func_filter");
      CheckDistinct(*r.func_filter, [&](size_t j) { return json::Item(filter, j); });
    }
    CheckFpTable(r.fp_table, json::Member(rule, "fp_table"));
  }
}

// =============================================================================================
// Compiled patterns
// =============================================================================================

// Patterns are compiled once per file and copied into every build: pcre_compile may
// leave bytes unwritten (the name table of named groups), so two compilations of one regex need
// not be byte-identical.
class PatternCache {
 public:
  const CompiledPcre &Get(const LegacyPattern &p) {
    auto key = std::make_tuple(*p.regex, p.options, p.study);
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(key, Compile(p)).first;
    return it->second;
  }

 private:
  static CompiledPcre Compile(const LegacyPattern &p) {
    try {
      if (p.study) return CompileAndStudyPcre(*p.regex, p.options);
      return CompiledPcre{CompilePcre(*p.regex, p.options), std::nullopt};
    } catch (const PcreError &e) {
      if (e.studying) Fail("pattern \"" + *p.regex + "\" cannot be studied: " + e.reason);
      Fail("pattern \"" + *p.regex + "\" does not compile at offset " +
           std::to_string(e.offset) + ": " + e.reason);
    }
  }

  std::map<std::tuple<std::string, int, bool>, CompiledPcre> cache_;
};

// =============================================================================================
// Record builder over one arena
// =============================================================================================

struct ArenaFull {};

// A list of records linked by their `next` fields, in the order they are appended.
template <typename T>
class LinkedList {
 public:
  void Append(T *record) {
    if (last_ != nullptr) {
      last_->next = record;
    } else {
      first_ = record;
    }
    last_ = record;
  }
  T *first() const { return first_; }

 private:
  T *first_ = nullptr;
  T *last_ = nullptr;
};

struct PatternBlocks {
  void *code = nullptr;
  void *extra = nullptr;
};

class ArenaBuilder {
 public:
  ArenaBuilder(void *arena, PatternCache &patterns)
      : arena_(arena), alloc_(RegionAllocator(arena)), patterns_(patterns) {}

  void *arena() const { return arena_; }

  // Slot 0 of a one-slot pointer table.
  void SetRoot(const void *root) {
    if (brp_make_pointers_table(arena_, 1) != 0) throw ArenaFull{};
    brp_set_pointer_to_number(arena_, 0, const_cast<void *>(root));
  }

  template <typename T>
  T *Record() {
    return static_cast<T *>(Zeroed(1, sizeof(T)));
  }

  db_root *Root(const LegacyDatabase &db);
  chain_rule *RuleList(const std::vector<LegacyRule> &rules);
  typed_map *ScriptIndex(const std::vector<LegacyScript> &scripts);

 private:
  void *Zeroed(size_t count, size_t size) {
    void *p = brp_calloc(arena_, static_cast<int>(count), static_cast<int>(size));
    if (p == nullptr) throw ArenaFull{};
    return p;
  }

  const char *Text(const std::optional<std::string> &text) {
    if (!text) return nullptr;
    char *p = brp_strdup(arena_, text->c_str());
    if (p == nullptr) throw ArenaFull{};
    return p;
  }

  void *Bytes(const std::vector<unsigned char> &bytes) {
    void *p = brp_dup(arena_, bytes.data(), bytes.size());
    if (p == nullptr) throw ArenaFull{};
    return p;
  }

  PatternBlocks Pattern(const LegacyPattern &p);
  void SetPatternSlot(pattern_slot *slot, const LegacyPattern &p);
  void SetMatchSlot(match_slot *slot, const LegacyMatchSlot &m);
  void SetEntry(map_head *head, const std::string &key, const void *value, int width);
  void SetKeys(typed_map *map, const std::vector<std::string> &keys);
  void SetSet(rev_ordered_set *set, const std::vector<std::string> &texts);
  void SetFpTable(fp_table *table, const LegacyFpTable &t);
  // Every field of c but its prefix and flow pattern, which the caller has stored.
  void FillRule(chain_rule *c, const LegacyRule &r);
  param_pattern *ParamPatterns(const std::vector<LegacyParamPattern> &patterns);
  rule_group *Groups(const std::vector<LegacyGroup> &groups,
                     const std::unordered_map<uint64_t, chain_rule *> &by_id);

  void *arena_;
  map_allocator alloc_;
  PatternCache &patterns_;
};

// The code block, then the study block and a pcre_extra pointing to it, so that `extra` can be
// handed to pcre_exec and pcre_pattern_to_host_byte_order as it is.
PatternBlocks ArenaBuilder::Pattern(const LegacyPattern &p) {
  PatternBlocks blocks;
  if (!p.regex) return blocks;
  const CompiledPcre &compiled = patterns_.Get(p);
  blocks.code = Bytes(compiled.code);
  if (compiled.study) {
    void *study = Bytes(*compiled.study);
    auto *extra = static_cast<unsigned char *>(Zeroed(1, sizeof(pcre_extra)));
    EncodeFixed64(extra + offsetof(pcre_extra, flags), PCRE_EXTRA_STUDY_DATA);
    EncodePointer(extra + offsetof(pcre_extra, study_data), study);
    blocks.extra = extra;
  }
  return blocks;
}

void ArenaBuilder::SetPatternSlot(pattern_slot *slot, const LegacyPattern &p) {
  const PatternBlocks blocks = Pattern(p);
  slot->pattern_count = p.StoredCount();
  slot->code = blocks.code;
  slot->extra = blocks.extra;
}

void ArenaBuilder::SetMatchSlot(match_slot *slot, const LegacyMatchSlot &m) {
  slot->match_kind = m.match_kind;
  slot->text = Text(m.text);
  slot->text_len = m.text_len.value_or(m.text ? static_cast<int32_t>(m.text->size()) : 0);
  if (m.pattern) SetPatternSlot(&slot->pattern, *m.pattern);
}

void ArenaBuilder::SetEntry(map_head *head, const std::string &key, const void *value, int width) {
  if (map_set_in(alloc_, head, key.c_str(), value, width) != 0) throw ArenaFull{};
}

// Maps whose values are not read: 8 zero bytes, staged like every typed set.
void ArenaBuilder::SetKeys(typed_map *map, const std::vector<std::string> &keys) {
  const uint64_t zero = 0;
  for (const std::string &k : keys) {
    if (typed_map_set_in(alloc_, map, k.c_str(), &zero) != 0) throw ArenaFull{};
  }
}

// An empty set has no item array; its region is still the arena.
void ArenaBuilder::SetSet(rev_ordered_set *set, const std::vector<std::string> &texts) {
  set->rev_region = arena_;
  if (texts.empty()) return;
  const auto capacity =
      static_cast<uint32_t>(std::set<std::string>(texts.begin(), texts.end()).size());
  zelt_initialize_rev_ordered_set(set, capacity, arena_);
  if (set->rev_capacity != capacity) throw ArenaFull{};
  for (const std::string &t : texts) {
    if (zelt_rev_ordered_set_insert(set, t.data(), static_cast<uint32_t>(t.size())) < 0) {
      throw ArenaFull{};
    }
  }
}

// Entry list i belongs to the key at index i of the sorted key set.
void ArenaBuilder::SetFpTable(fp_table *table, const LegacyFpTable &t) {
  if (t.keys.empty()) return;
  std::vector<std::string> keys;
  for (const LegacyFpKey &k : t.keys) keys.push_back(k.key);
  SetSet(&table->keys, keys);
  const uint32_t count = table->keys.rev_count;
  auto *slots = static_cast<fp_entry_slot *>(Zeroed(count, sizeof(fp_entry_slot)));
  for (const LegacyFpKey &k : t.keys) {
    const int index =
        zelt_rev_ordered_find(&table->keys, k.key.data(), static_cast<uint32_t>(k.key.size()));
    if (index < 0) Fail("fp_table key \"" + k.key + "\" not found after insertion");
    slots[index].first = RuleList(k.entries);
  }
  table->entry_lists = slots;
  table->entry_list_count = static_cast<int32_t>(count);
}

void ArenaBuilder::FillRule(chain_rule *c, const LegacyRule &r) {
  c->rule_id = r.rule_id;
  c->rule_info = Text(r.rule_info);
  c->value_class = Text(r.value_class);
  c->flow_mark = r.flow_mark;
  SetMatchSlot(&c->match1, r.match1);
  SetMatchSlot(&c->match2, r.match2);
  SetMatchSlot(&c->match3, r.match3);
  c->param_suffix = Text(r.param_suffix);
  c->param_suffix_len = r.param_suffix_len.value_or(r.param_suffix ? r.param_suffix->size() : 0);
  c->script_match_kind = r.script_match_kind;
  c->script_suffix = Text(r.script_suffix);
  c->script_suffix_len =
      r.script_suffix_len.value_or(r.script_suffix ? r.script_suffix->size() : 0);
  SetPatternSlot(&c->script_pattern, r.script_pattern);
  c->mail_check = r.mail_check;
  c->rule_level = r.rule_level;
  if (r.func_filter) {
    typed_map *filter = Record<typed_map>();
    SetKeys(filter, *r.func_filter);
    c->func_filter = filter;
  }
  c->use_func_filter = r.use_func_filter;
  c->rule_kind = r.rule_kind;
  c->rule_type = r.rule_type;
  c->use_param_set = r.use_param_set;
  if (!r.param_set.empty()) SetSet(&c->param_set, r.param_set);
  SetFpTable(&c->fp_table, r.fp_table);
  c->rule_flags = r.rule_flags;
  c->first_char = r.first_char;
  c->prefix_len = r.prefix_len.value_or(r.prefix ? r.prefix->size() : 0);
  c->match_mode = r.match_mode;
}

// Each record of a list comes first with what a walk of the list reads to reject the rule,
// its prefix and its flow pattern, one rule after the other; everything else the rules hold
// follows all of them. A walk then reads consecutive memory, however much the rules hold.
chain_rule *ArenaBuilder::RuleList(const std::vector<LegacyRule> &rules) {
  LinkedList<chain_rule> list;
  for (const LegacyRule &r : rules) {
    chain_rule *c = Record<chain_rule>();
    c->prefix = Text(r.prefix);
    SetPatternSlot(&c->flow_pattern, r.flow_pattern);
    list.Append(c);
  }
  chain_rule *c = list.first();
  for (const LegacyRule &r : rules) {
    FillRule(c, r);
    c = c->next;
  }
  return list.first();
}

param_pattern *ArenaBuilder::ParamPatterns(const std::vector<LegacyParamPattern> &patterns) {
  LinkedList<param_pattern> list;
  for (const LegacyParamPattern &p : patterns) {
    param_pattern *rec = Record<param_pattern>();
    const PatternBlocks blocks = Pattern(p.pattern);
    rec->code = blocks.code;
    rec->extra = blocks.extra;
    rec->pattern_count = p.pattern.StoredCount();
    rec->rce_mark = p.rce_mark;
    list.Append(rec);
  }
  return list.first();
}

rule_group *ArenaBuilder::Groups(const std::vector<LegacyGroup> &groups,
                                 const std::unordered_map<uint64_t, chain_rule *> &by_id) {
  LinkedList<rule_group> list;
  for (const LegacyGroup &g : groups) {
    rule_group *rec = Record<rule_group>();
    rec->group_id = g.group_id;
    rec->group_name = Text(g.group_name);
    rec->group_default = g.group_default;
    LinkedList<struct group_member> members;
    for (uint64_t id : g.members) {
      struct group_member *m = Record<struct group_member>();
      m->rule = by_id.at(id);
      members.Append(m);
    }
    rec->members = members.first();
    list.Append(rec);
  }
  return list.first();
}

db_root *ArenaBuilder::Root(const LegacyDatabase &db) {
  db_root *root = Record<db_root>();
  SetRoot(root);
  root->param_patterns = ParamPatterns(db.param_patterns);
  for (const auto &[name, info] : db.func_dict) {
    unsigned char value[8] = {};
    value[offsetof(func_info, call_code)] = static_cast<unsigned char>(info.call_code);
    value[offsetof(func_info, marker)] = static_cast<unsigned char>(info.marker);
    value[offsetof(func_info, param_check)] = static_cast<unsigned char>('0' + info.param_check);
    SetEntry(&root->func_dict.head, name, value, sizeof value);
  }
  SetKeys(&root->domain_map, db.domain_map);

  root->rule_list = RuleList(db.rules);
  std::unordered_map<uint64_t, chain_rule *> by_id;
  chain_rule *c = root->rule_list;
  for (const LegacyRule &r : db.rules) {
    by_id[r.rule_id] = c;
    c = c->next;
  }
  root->group_list = Groups(db.groups, by_id);

  for (const auto &[letter, name] : db.letter_map) {
    std::string value = name;
    value.resize(std::max<size_t>(name.size() + 1, 8), '\0');
    SetEntry(&root->letter_map.head, letter, value.data(), static_cast<int>(value.size()));
  }
  SetKeys(&root->func_dict_extra, db.func_dict_extra);
  SetFpTable(&root->fp_table, db.fp_table);
  root->db_sig = db.db_sig;
  SetSet(&root->target_set, db.target_set);
  return root;
}

typed_map *ArenaBuilder::ScriptIndex(const std::vector<LegacyScript> &scripts) {
  typed_map *index = Record<typed_map>();
  SetRoot(index);
  for (const LegacyScript &s : scripts) {
    const char *base = Text(s.base);
    if (typed_map_set_in(alloc_, index, s.key.c_str(), &base) != 0) throw ArenaFull{};
  }
  return index;
}

// =============================================================================================
// Twin build and dump
// =============================================================================================

constexpr uint64_t kFirstTrialSize = 64 * 1024;
// Dump files hold fewer than 2^31 arena bytes.
constexpr uint64_t kMaxArenaSize = uint64_t{1} << 30;
// Room after the last block, so that no pointer field ends at the arena's last byte (the dump
// would not list it).
constexpr uint64_t kTailRoom = 64;
// The twin sits at an odd distance from an allocation boundary, so that its pointers differ
// from the first build's in their lowest byte.
constexpr size_t kTwinShift = 5;

// One initialised arena on the heap.
class HeapArena {
 public:
  HeapArena(uint64_t size, size_t shift) : bytes_(size + shift), arena_(bytes_.data() + shift) {
    if (brp_malloc_init2(arena_, size) != 0) Fail("arena of " + std::to_string(size) + " bytes");
  }
  void *get() const { return arena_; }

 private:
  std::vector<unsigned char> bytes_;
  void *arena_;
};

using BuildFn = std::function<void(ArenaBuilder &)>;

bool TryBuild(const BuildFn &build, void *arena, PatternCache &patterns) {
  ArenaBuilder builder(arena, patterns);
  try {
    build(builder);
  } catch (const ArenaFull &) {
    return false;
  }
  return true;
}

// 1. A trial build in growing arenas measures what the database asks for.
// 2. Two builds in arenas of that size (plus tail room) at different addresses; should the
//    allocator need more room than the sum of all requests, both grow together.
// 3. brp_dump_area compares them and writes the first.
void BuildTwiceAndDump(const BuildFn &build, const std::string &path) {
  PatternCache patterns;
  uint64_t size = kFirstTrialSize;
  for (;;) {
    HeapArena trial(size, 0);
    if (TryBuild(build, trial.get(), patterns)) {
      size = brp_summary_allocation_size(trial.get()) + kTailRoom;
      break;
    }
    size *= 2;
    if (size > kMaxArenaSize)
      Fail(path + ": database larger than " + std::to_string(kMaxArenaSize));
  }
  for (;;) {
    HeapArena first(size, 0);
    HeapArena twin(size, kTwinShift);
    if (TryBuild(build, first.get(), patterns) && TryBuild(build, twin.get(), patterns)) {
      if (brp_dump_area(first.get(), twin.get(), path.c_str(), ZELT_DUMP_KEY) != 0) {
        Fail(path + ": cannot be created");
      }
      return;
    }
    size *= 2;
    if (size > kMaxArenaSize)
      Fail(path + ": database larger than " + std::to_string(kMaxArenaSize));
  }
}

}  // namespace

// =============================================================================================
// API
// =============================================================================================

void CheckLegacyDatabase(const LegacyDatabase &db) {
  CheckDistinct(Keys(db.func_dict), [&](size_t i) {
    return json::Member("/func_dict", db.func_dict[i].first);
  });
  CheckDistinct(Keys(db.letter_map), [&](size_t i) {
    return json::Member("/letter_map", db.letter_map[i].first);
  });
  CheckDistinct(db.domain_map, [](size_t i) { return json::Item("/domain_map", i); });
  CheckDistinct(db.func_dict_extra, [](size_t i) { return json::Item("/func_dict_extra", i); });
  for (const auto &[name, info] : db.func_dict) {
    if (info.param_check < 0 || info.param_check > 9) {
      Fail(json::Member(json::Member("/func_dict", name), "param_check"), "must be 0 to 9");
    }
  }
  for (size_t i = 0; i < db.param_patterns.size(); ++i) {
    CheckPattern(db.param_patterns[i].pattern,
                 json::Member(json::Item("/param_patterns", i), "pattern"));
  }
  CheckRules(db.rules, "/rules");
  CheckFpTable(db.fp_table, "/fp_table");
  std::set<uint64_t> ids;
  for (size_t i = 0; i < db.rules.size(); ++i) {
    if (!ids.insert(db.rules[i].rule_id).second) {
      Fail(json::Member(json::Item("/rules", i), "rule_id"),
           "duplicate rule_id " + std::to_string(db.rules[i].rule_id));
    }
  }
  for (size_t g = 0; g < db.groups.size(); ++g) {
    const std::vector<uint64_t> &members = db.groups[g].members;
    for (size_t m = 0; m < members.size(); ++m) {
      if (ids.count(members[m]) == 0) {
        Fail(json::Item(json::Member(json::Item("/groups", g), "members"), m),
             "no rule has rule_id " + std::to_string(members[m]));
      }
    }
  }
}

void CheckLegacyScripts(const std::vector<LegacyScript> &scripts) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const LegacyScript &s = scripts[i];
    const std::string at = json::Item("/scripts", i);
    keys.push_back(s.key);
    if (s.rules) {
      if (!s.base) Fail(json::Member(at, "base"), "missing: a script with rules needs a base name");
      CheckRules(*s.rules, json::Member(at, "rules"));
    }
  }
  CheckDistinct(keys, [](size_t i) { return json::Member(json::Item("/scripts", i), "key"); });
}

void WriteRulesDump(const LegacyDatabase &db, const std::string &path) {
  CheckLegacyDatabase(db);
  BuildTwiceAndDump([&db](ArenaBuilder &b) { b.Root(db); }, path);
}

void WriteScriptRulesDump(const std::vector<LegacyRule> &rules, const std::string &path) {
  CheckRules(rules, path);
  BuildTwiceAndDump([&rules](ArenaBuilder &b) { b.SetRoot(b.RuleList(rules)); }, path);
}

void WriteScriptIndexDump(const std::vector<LegacyScript> &scripts, const std::string &path) {
  CheckLegacyScripts(scripts);
  BuildTwiceAndDump([&scripts](ArenaBuilder &b) { b.ScriptIndex(scripts); }, path);
}


}  // namespace zelt::rules
