// Loading and releasing the global copy: the choice between the combined database and the two
// legacy candidates, the shared lock taken while a ".rules" dump is read, the root and its
// views, the rules whitelist, the byte-order conversion of the stored patterns and the
// per-script rule index.
//
// Every file is named relative to the installed base directory and its path is built at the
// time of the load (util/opts_paths_internal.h), so that a change of the base directory
// takes effect at the next load.
//
// Legacy candidates, tried as a pair: the newer ".rules" by whole seconds, A on equal times.
//
//   CANDIDATE  ARENA DUMP                       MAPPED FORM
//   A          sigs/PA_RULES_VERSION/.rules     sigs/PA_RULES_VERSION/.rulesdump
//   B          .rules                           .rulesdump
//
// The mapped form is used when it is not older than its ".rules" file and maps at its recorded
// address; it is opened without the lock. Otherwise the arena dump is restored while a shared,
// whole-file record lock is held on ".zelt-lock", so that a writer that replaces the files under
// a write lock is never read half-way. A whole load (database, whitelist, script index) holds a
// shared lock on ".zelt-set-lock", which an installer of a whole set holds exclusively while it
// puts the set in place, so that one load reads one set.
//
// A loaded arena's records are walked once before it is installed (CheckLegacyArena): the root,
// the byte-order conversion of every stored pattern, the rule groups, and beside them every
// text, map and reverse ordered set the checks read (database/stored_records.h). The walk
// checks that each record it reads lies whole in the arena and ends every list after as many
// records as the arena can hold, so a damaged file is refused rather than read past its end or
// looped over; the chain check later walks the same lists. A mapped form it refuses is replaced by the
// arena dump, as for a mapping that fails.

#include "zelt/loader.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/arena_span.h"
#include "database/call_handles_internal.h"
#include "database/combined_format.h"
#include "database/database_internal.h"
#include "database/installed_layout.h"
#include "database/legacy_refusal.h"
#include "database/load_report.h"
#include "database/refusal_text.h"
#include "database/script_rules_internal.h"
#include "database/stored_records.h"
#include "shared-storage/arena_check.h"
#include "shared-storage/dumper_internal.h"
#include "shared-storage/mmap_dump_internal.h"
#include "util/coding.h"
#include "util/compiled_pattern.h"
#include "util/opts_paths_internal.h"
#include "util/raii.h"
#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/database.h"
#include "zelt/storage.h"
#include "zelt/whitelist.h"

namespace zelt {
namespace {

// =============================================================================================
// State
// =============================================================================================

// The loaded legacy arena and the function that releases it: free for a restored dump,
// mmapdumpfile_free for a mapping. global_copy_arena is NULL whenever no legacy arena is held.
struct LoaderState {
  int database_version;
  void *global_copy_arena;
  brp_release_fn global_copy_release;
};

constinit LoaderState loader = {0, nullptr, free};

// The compiled header's magic ("PCRE" read in host order) and its character tables address
// (util/compiled_pattern.h).
constexpr size_t kPatternMagicAt = 0;
constexpr uint32_t kPatternMagic = 0x50435245;
constexpr size_t kPatternTablesAt = 48;

// =============================================================================================
// Files
// =============================================================================================

struct LegacyCandidate {
  const char *rules;   // arena dump
  const char *mapped;  // its mapped form
};

constexpr LegacyCandidate kCandidateA = {"sigs/PA_RULES_VERSION/.rules",
                                         "sigs/PA_RULES_VERSION/.rulesdump"};
constexpr LegacyCandidate kCandidateB = {".rules", ".rulesdump"};
using layout::kAppWhitelistSuffix;
using layout::kApplicationsDir;
using layout::kDefaultWhitelist;
using layout::kLockFile;
using layout::kSetLockFile;

using PathBuffer = char[kPathBufferSize];

// The path of an installed file and its status; false when the path does not fit or the file
// cannot be queried.
bool StatInstalled(const char *relative, PathBuffer &path, struct stat *st) {
  return OptsPath(relative, path) && stat(path, st) == 0;
}

int OpenLockFile() {
  PathBuffer path;
  if (!OptsPath(kLockFile, path)) return -1;
  return open(path, O_RDONLY | O_CLOEXEC);
}

// Waits until a shared lock on the whole lock file is granted. An interrupted wait is a failure
// and is not retried: a host that bounds the wait with a timer signal gets its answer.
bool TakeSharedLock(int fd) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return fcntl(fd, F_SETLKW, &lock) == 0;
}

// Restores the arena dump at path (named `name` below the base) while the shared lock is held.
// NULL when the lock file cannot be opened or locked, or when the restore refuses the file;
// either is reported.
void *RestoreUnderLock(const char *path, const char *name) {
  UniqueFd lock(OpenLockFile());
  if (!lock.valid()) {
    AddLoadReport("lock file %s cannot be opened, so legacy %s is not read", kLockFile, name);
    return nullptr;
  }
  if (!TakeSharedLock(lock.get())) {
    AddLoadReport("lock file %s cannot be locked, so legacy %s is not read", kLockFile, name);
    return nullptr;
  }
  dump::Refusal why = dump::Refusal::kNone;
  void *arena = dump::RestoreDumpWithReason(path, ZELT_DUMP_KEY, &why);
  if (arena == nullptr) AddLoadReport("legacy %s refused (%s)", name, TextOf(why).reason);
  return arena;
}

// A shared lock on the set lock file, held for a whole load: the database, the rules whitelist
// and the script index are read while no installer is putting a new set in place, so that one
// load reads one installed set. It is not the lock file above, which a writer may hold while it
// rewrites a ".rules" in place and which a mapped form is read without. Without the file (no
// set was installed by a whole-set installer) or when the wait fails, the load goes on unlocked.
class SetLock {
 public:
  SetLock() {
    PathBuffer path;
    if (!OptsPath(kSetLockFile, path)) return;
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && !TakeSharedLock(fd_)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SetLock() {
    if (fd_ >= 0) close(fd_);
  }
  SetLock(const SetLock &) = delete;
  SetLock &operator=(const SetLock &) = delete;

 private:
  int fd_ = -1;
};

// =============================================================================================
// Root, whitelist and patterns
// =============================================================================================

// Appends text to the len characters in path, cutting what does not fit in 4095 characters.
void AppendCut(PathBuffer &path, size_t &len, const char *text) {
  const size_t room = kPathBufferSize - 1 - len;
  const size_t n = strnlen(text, room);
  std::memcpy(path + len, text, n);
  len += n;
  path[len] = '\0';
}

// Fills map, zeroed, from the rules whitelist of the requested application: a name that is not
// NULL and does not begin with "-1" selects "applications/<name>_rules_whitelist" (cut to 4095
// characters), anything else "rules_whitelist". A missing file leaves the map empty. The map
// sits in the root, which for a mapped form is a page of the file that no process has written:
// a map that is already zero is not stored over, so that the page stays shared.
void LoadRulesWhitelist(typed_map *map, const copy_request *request) {
  static constexpr typed_map kZeroMap = {};
  if (std::memcmp(map, &kZeroMap, sizeof *map) != 0) std::memset(map, 0, sizeof *map);
  const char *app = request != nullptr ? request->app_name : nullptr;
  PathBuffer path;
  if (app != nullptr && !(app[0] == '-' && app[1] == '1')) {
    if (!OptsPath(kApplicationsDir, path)) return;
    size_t len = std::strlen(path);
    AppendCut(path, len, app);
    AppendCut(path, len, kAppWhitelistSuffix);
  } else if (!OptsPath(kDefaultWhitelist, path)) {
    return;
  }
  zelt_read_whitelist_from_file2(map, path, -1);
}

// The addresses of the rules on rule_list, sorted, so that a group member is known to name a
// rule the walk has checked. Heap memory of the walk only; without it every member's rule is
// checked on its own.
class RuleAddresses {
 public:
  RuleAddresses() = default;
  RuleAddresses(const RuleAddresses &) = delete;
  RuleAddresses &operator=(const RuleAddresses &) = delete;
  ~RuleAddresses() { std::free(items_); }

  void Add(const chain_rule *rule) {
    if (failed_) return;
    if (count_ == capacity_) {
      const uint64_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
      void *p = std::realloc(items_, grown * sizeof(uintptr_t));
      if (p == nullptr) {
        failed_ = true;
        return;
      }
      items_ = static_cast<uintptr_t *>(p);
      capacity_ = grown;
    }
    items_[count_++] = reinterpret_cast<uintptr_t>(rule);
  }

  void Sort() {
    if (!failed_) std::sort(items_, items_ + count_);
  }

  bool Contains(const chain_rule *rule) const {
    return !failed_ && std::binary_search(items_, items_ + count_, reinterpret_cast<uintptr_t>(rule));
  }

 private:
  uintptr_t *items_ = nullptr;
  uint64_t count_ = 0;
  uint64_t capacity_ = 0;
  bool failed_ = false;
};

LegacyRefusal RefusalOf(RuleFault fault) {
  switch (fault) {
    case RuleFault::kNone:
      return LegacyRefusal::kNone;
    case RuleFault::kText:
      return LegacyRefusal::kRuleText;
    case RuleFault::kFuncFilter:
      return LegacyRefusal::kFuncFilter;
    case RuleFault::kParamSet:
      return LegacyRefusal::kParamSet;
    case RuleFault::kFpKeys:
      return LegacyRefusal::kFpKeys;
    case RuleFault::kPattern:
      return LegacyRefusal::kPattern;
    case RuleFault::kFpTable:
      return LegacyRefusal::kFpTable;
    case RuleFault::kFpEntry:
      return LegacyRefusal::kFpEntries;
  }
  return LegacyRefusal::kRuleList;
}

// The checked walk of CheckLegacyArena. Each step returns false after setting `refusal`.
class LegacyWalk {
 public:
  LegacyWalk(void *arena, const db_root *root)
      : checks_(arena), arena_(checks_.span()), current_(root) {}

  LegacyRefusal refusal() const { return refusal_; }
  // The record being checked when the walk refused: the one whose field failed, or whose link
  // leads out of the arena.
  const void *refused_record() const { return refused_record_; }

  // Every compiled pattern of the database, in this order: the parameter patterns; per rule of
  // rule_list its flow pattern, the patterns of match1, match2 and match3, then its own
  // false-positive table; last the root's false-positive table. Each rule's other fields are
  // checked beside its patterns.
  bool ConvertPatterns(const db_root *root) {
    const auto next_param = [](const param_pattern *p) { return p->next; };
    const auto convert_param = [&](const param_pattern *p) {
      return p->pattern_count <= 0 || ConvertPattern(p->code, p->extra);
    };
    if (!Walk(root->param_patterns, next_param, convert_param, LegacyRefusal::kParamPatterns)) {
      return false;
    }
    const auto convert_rule = [&](const chain_rule *rule) {
      rules_.Add(rule);
      return ConvertSlot(rule->flow_pattern) && ConvertMatchSlot(rule->match1) &&
             ConvertMatchSlot(rule->match2) && ConvertMatchSlot(rule->match3) &&
             ConvertFpTable(rule->fp_table) && CheckRuleFields(rule);
    };
    if (!Walk(root->rule_list, NextRule, convert_rule, LegacyRefusal::kRuleList) ||
        !ConvertFpTable(root->fp_table)) {
      return false;
    }
    rules_.Sort();
    return checks_.Set(&root->fp_table.keys) || Refuse(LegacyRefusal::kFpKeys);
  }

  // The groups and their members, as the chain check walks them. A member's rule that is not on
  // rule_list has had no check yet: it gets those of a rule used as stored.
  bool CheckGroups(const db_root *root) {
    const auto next_group = [](const rule_group *g) { return g->next; };
    const auto next_member = [](const struct group_member *m) { return m->next; };
    const auto member_rule = [&](const struct group_member *m) {
      const chain_rule *rule = m->rule;
      if (!arena_.Holds(rule, sizeof(chain_rule))) return Refuse(LegacyRefusal::kMemberRule);
      return rules_.Contains(rule) || checks_.RuleInPlace(rule) == RuleFault::kNone ||
             Refuse(LegacyRefusal::kMemberRule);
    };
    const auto group = [&](const rule_group *g) {
      if (!checks_.Text(g->group_name)) return Refuse(LegacyRefusal::kGroupName);
      return Walk(g->members, next_member, member_rule, LegacyRefusal::kMembers);
    };
    return Walk(root->group_list, next_group, group, LegacyRefusal::kGroupList);
  }

  // The root's maps, each as its readers use its values, and the target set. The rules
  // whitelist is filled by the loader afterwards, on the heap.
  bool CheckRootTables(const db_root *root) {
    if (!checks_.Map(&root->func_dict, StoredMapKind::kFuncInfo) ||
        !checks_.Map(&root->domain_map, StoredMapKind::kKeysOnly) ||
        !checks_.Map(&root->letter_map, StoredMapKind::kNameBytes) ||
        !checks_.Map(&root->func_dict_extra, StoredMapKind::kKeysOnly)) {
      return Refuse(LegacyRefusal::kRootMap);
    }
    return checks_.Set(&root->target_set) || Refuse(LegacyRefusal::kTargetSet);
  }

 private:
  static const chain_rule *NextRule(const chain_rule *rule) { return rule->next; }

  bool Refuse(LegacyRefusal why) {
    if (refusal_ == LegacyRefusal::kNone) {
      refusal_ = why;
      refused_record_ = current_;
    }
    return false;
  }

  // WalkList, with `why` as the refusal when the list itself is at fault. While a record is
  // visited it is the current one; afterwards the record that holds the list is again.
  template <typename T, typename Next, typename Visit>
  bool Walk(const T *first, Next next, Visit visit, LegacyRefusal why) {
    const void *holder = current_;
    const auto visit_current = [&](const T *r) {
      current_ = r;
      return visit(r);
    };
    if (!WalkList(arena_, first, next, visit_current)) return Refuse(why);
    current_ = holder;
    return true;
  }

  bool CheckRuleFields(const chain_rule *rule) {
    const RuleFault fault = checks_.RuleFields(rule);
    return fault == RuleFault::kNone || Refuse(RefusalOf(fault));
  }

  // A pattern is converted when it and the blocks it names lie in the arena; afterwards it must
  // be one pcre_exec reads nothing past. A NULL code is left to PCRE, which refuses it. A
  // pattern already in host byte order is not handed to PCRE: the conversion would only store
  // the NULL tables over the NULL already there, and that store alone would copy the page of a
  // mapping privately in every process that loads it.
  bool ConvertPattern(void *code, void *extra) {
    if (code == nullptr) return true;
    if (!arena_.Holds(code, kCompiledPatternHeaderSize) || !checks_.ExtraFits(extra)) {
      return Refuse(LegacyRefusal::kPattern);
    }
    if (!InHostByteOrder(code)) {
      (void)pcre_pattern_to_host_byte_order(static_cast<pcre *>(code),
                                            static_cast<pcre_extra *>(extra), nullptr);
    }
    const uint64_t rest = arena_.start + arena_.size - reinterpret_cast<uintptr_t>(code);
    return CompiledPatternFits(code, rest) || Refuse(LegacyRefusal::kPattern);
  }

  // The magic in host order and the library's own tables: the state the conversion leaves.
  static bool InHostByteOrder(const void *code) {
    const auto *header = static_cast<const unsigned char *>(code);
    return DecodeFixed32(header + kPatternMagicAt) == kPatternMagic &&
           DecodeFixed64(header + kPatternTablesAt) == 0;
  }

  bool ConvertSlot(const pattern_slot &slot) {
    return slot.pattern_count <= 0 || ConvertPattern(slot.code, slot.extra);
  }

  bool ConvertMatchSlot(const match_slot &slot) {
    return slot.match_kind != MATCH_KIND_PATTERN || ConvertSlot(slot.pattern);
  }

  // The flow patterns of every entry of every list of the table, and the entries' texts. A
  // table whose count is positive but whose array is missing holds no entries.
  bool ConvertFpTable(const fp_table &table) {
    const fp_entry_slot *lists = table.entry_lists;
    const int32_t count = table.entry_list_count;
    if (lists == nullptr || count <= 0) return true;
    if (!arena_.Holds(lists, sizeof(fp_entry_slot) * static_cast<uint64_t>(count))) {
      return Refuse(LegacyRefusal::kFpTable);
    }
    const auto convert_entry = [&](const chain_rule *entry) {
      return ConvertSlot(entry->flow_pattern) &&
             (checks_.Text(entry->value_class) || Refuse(LegacyRefusal::kFpEntryText));
    };
    for (int32_t i = 0; i < count; ++i) {
      if (!Walk(lists[i].first, NextRule, convert_entry, LegacyRefusal::kFpEntries)) return false;
    }
    return true;
  }

  RecordChecks checks_;
  ArenaSpan arena_;
  RuleAddresses rules_;
  const void *current_;
  LegacyRefusal refusal_ = LegacyRefusal::kNone;
  const void *refused_record_ = nullptr;
};

// =============================================================================================
// The three ways of loading
// =============================================================================================

int Fail(int result) {
  zelt_free_global_copy();
  return result;
}

// The combined database is loaded: the legacy root is the empty root, with only its whitelist.
int FinishCombinedLoad(const copy_request *request) {
  loader.database_version = 1;
  InstallGlobalCopy(&empty_root);
  LoadRulesWhitelist(&empty_root.rules_whitelist, request);
  zelt_load_script_rules();
  return ZELT_COPY_LOADED;
}

bool IsRootRefusal(LegacyRefusal refusal) {
  return refusal == LegacyRefusal::kNoRoot || refusal == LegacyRefusal::kRootOutside;
}

// global_copy_arena holds the legacy arena read from `name`, and `refusal` is what its walk gave
// (root is its root when that is kNone). The whitelist is loaded after the walk: it is the one
// part of the root the walk does not read. A load that reported a fallback on its way names
// the file it ended with.
int InstallLegacy(const copy_request *request, LegacyRefusal refusal, db_root *root,
                  const char *name) {
  if (refusal != LegacyRefusal::kNone) {
    AddLoadReport("legacy %s refused (%s)", name, TextOf(refusal).reason);
    return Fail(IsRootRefusal(refusal) ? ZELT_COPY_NO_ROOT : ZELT_COPY_NOT_LOADED);
  }
  if (LoadReported()) AddLoadReport("legacy %s loaded", name);
  InstallGlobalCopy(root);
  LoadRulesWhitelist(&root->rules_whitelist, request);
  zelt_load_script_rules();
  return ZELT_COPY_LOADED;
}

// global_copy_arena holds the legacy arena read from `name` (or NULL when no file gave one,
// which was reported).
int FinishLegacyLoad(const copy_request *request, const char *name) {
  if (loader.global_copy_arena == nullptr) return Fail(ZELT_COPY_NOT_LOADED);
  db_root *root = nullptr;
  const LegacyRefusal refusal = CheckLegacyArena(loader.global_copy_arena, &root);
  return InstallLegacy(request, refusal, root, name);
}

// What the combined candidate of this load came to, when there was one: refused, or loaded
// without a scanner scratch (every scan then fails and finds nothing).
void ReportCombined() {
  const CombinedDbState &db = CombinedDb();
  const CombinedRefusal why = db.pd_last_refusal;
  if (db.pd_last_name == nullptr || why == CombinedRefusal::kNone) return;
  if (CombinedLoaded(why)) {
    // A set that names no scanner loses nothing by having no scratch.
    if (why == CombinedRefusal::kNoScanners && !CombinedUsesScanners()) return;
    AddLoadReport("combined database %s loaded without scanners (%s), so no scan can match",
                  db.pd_last_name, TextOf(why).reason);
  } else {
    AddLoadReport("combined database %s refused (%s)", db.pd_last_name, TextOf(why).reason);
  }
}

// An explicit arena dump, read under the lock. Until the lock is granted nothing changes, the
// database version included; afterwards the copy loaded before is released for the new one.
int LoadExplicitDump(const copy_request *request) {
  const char *path = request->dump_path;
  ClearLoadReport();
  UniqueFd lock(OpenLockFile());
  if (!lock.valid()) {
    AddLoadReport("lock file %s cannot be opened, so legacy %s is not read", kLockFile, path);
    return ZELT_COPY_NO_LOCK_FILE;
  }
  if (!TakeSharedLock(lock.get())) {
    AddLoadReport("lock file %s cannot be locked, so legacy %s is not read", kLockFile, path);
    return ZELT_COPY_LOCK_FAILED;
  }
  dump::Refusal why = dump::Refusal::kNone;
  void *arena = dump::RestoreDumpWithReason(path, ZELT_DUMP_KEY, &why);
  if (arena == nullptr) AddLoadReport("legacy %s refused (%s)", path, TextOf(why).reason);
  lock.Close();
  const SetLock set_lock;
  zelt_free_global_copy();
  loader.database_version = 0;
  loader.global_copy_arena = arena;
  loader.global_copy_release = free;
  return FinishLegacyLoad(request, path);
}

// The legacy candidate to load: the one whose ".rules" exists, or of two the one with the later
// modification second, A on equal seconds. NULL when neither exists.
const LegacyCandidate *ChooseCandidate() {
  PathBuffer path;
  struct stat a;
  struct stat b;
  const bool have_a = StatInstalled(kCandidateA.rules, path, &a);
  const bool have_b = StatInstalled(kCandidateB.rules, path, &b);
  if (have_a && have_b) return a.st_mtim.tv_sec < b.st_mtim.tv_sec ? &kCandidateB : &kCandidateA;
  if (have_a) return &kCandidateA;
  if (have_b) return &kCandidateB;
  return nullptr;
}

// The combined database when it loads, else the chosen legacy candidate: its mapped form when
// that is not older and maps at its address, else its arena dump under the lock.
int LoadSelected(const copy_request *request) {
  const SetLock set_lock;
  zelt_free_global_copy();
  loader.database_version = 0;
  ClearLoadReport();
  const int combined = zelt_pd_database_init();
  ReportCombined();
  if (combined != 0) return FinishCombinedLoad(request);

  const LegacyCandidate *candidate = ChooseCandidate();
  if (candidate == nullptr) {
    if (LoadReported()) {
      AddLoadReport("no legacy %s", kCandidateB.rules);
    } else {
      AddLoadReport("no database: neither %s nor %s exists", kPdSecondDbFile, kCandidateB.rules);
    }
    return Fail(ZELT_COPY_NOT_LOADED);
  }
  PathBuffer rules_path;
  PathBuffer mapped_path;
  struct stat rules_st;
  struct stat mapped_st;
  if (OptsPath(candidate->rules, rules_path)) SetCurrentDbPath(rules_path);
  if (!StatInstalled(candidate->rules, rules_path, &rules_st)) {
    AddLoadReport("legacy %s cannot be examined", candidate->rules);
    return Fail(ZELT_COPY_NOT_LOADED);
  }

  if (StatInstalled(candidate->mapped, mapped_path, &mapped_st) &&
      mapped_st.st_mtim.tv_sec >= rules_st.st_mtim.tv_sec) {
    brp_release_fn release = nullptr;
    dump::MapRefusal why = dump::MapRefusal::kNone;
    if (void *arena = dump::MapDumpWithReason(mapped_path, &release, &why)) {
      db_root *root = nullptr;
      const LegacyRefusal refusal = CheckLegacyArena(arena, &root);
      if (refusal == LegacyRefusal::kNone || IsRootRefusal(refusal)) {
        loader.global_copy_arena = arena;
        loader.global_copy_release = release;
        return InstallLegacy(request, refusal, root, candidate->mapped);
      }
      // Records the walk refuses are damage the mapped form has no checksum for: the arena
      // dump is read instead.
      AddLoadReport("legacy %s refused (%s)", candidate->mapped, TextOf(refusal).reason);
      release(arena);
    } else {
      AddLoadReport("legacy %s refused (%s)", candidate->mapped, TextOf(why).reason);
    }
  }
  loader.global_copy_arena = RestoreUnderLock(rules_path, candidate->rules);
  loader.global_copy_release = free;
  return FinishLegacyLoad(request, candidate->rules);
}

}  // namespace

LegacyRefusal CheckLegacyArena(void *arena, db_root **root, uint64_t *refused_offset) {
  void *slot0 = ArenaPointerWithNumber(arena, 0);
  if (slot0 == nullptr) return LegacyRefusal::kNoRoot;
  if (!ArenaSpan::Of(arena).Holds(slot0, sizeof(db_root))) return LegacyRefusal::kRootOutside;
  auto *r = static_cast<db_root *>(slot0);
  LegacyWalk walk(arena, r);
  if (!walk.ConvertPatterns(r) || !walk.CheckGroups(r) || !walk.CheckRootTables(r)) {
    if (refused_offset != nullptr) {
      *refused_offset = reinterpret_cast<uintptr_t>(walk.refused_record()) -
                        reinterpret_cast<uintptr_t>(arena);
    }
    return walk.refusal();
  }
  *root = r;
  return LegacyRefusal::kNone;
}

}  // namespace zelt

// =============================================================================================
// API
// =============================================================================================

extern "C" int zelt_make_global_copy(copy_request *request) {
  if (request != nullptr && request->dump_path != nullptr) {
    return zelt::LoadExplicitDump(request);
  }
  return zelt::LoadSelected(request);
}

extern "C" void zelt_free_global_copy(void) {
  using zelt::loader;
  zelt::ReleaseCallHandles();
  if (global_copy_root != nullptr) {
    zelt_free_rules_whitelist(&global_copy_root->rules_whitelist);
    std::memset(global_copy_root, 0, sizeof *global_copy_root);
    zelt::ClearGlobalCopy();
  }
  if (loader.global_copy_arena != nullptr) {
    loader.global_copy_release(loader.global_copy_arena);
    loader.global_copy_arena = nullptr;
  }
  zelt_reset_script_rules();
  zelt_free_script_index();
  zelt_pd_database_deinit();
}

namespace zelt {

void ResetLoaderState() {
  // A root installed by someone else (a test's own arena) is only forgotten: its maps are not
  // the loader's to release.
  if (loader.global_copy_arena == nullptr && global_copy_root != &empty_root) ClearGlobalCopy();
  zelt_free_global_copy();
  loader.database_version = 0;
  loader.global_copy_release = free;
  ClearLoadReport();
}

}  // namespace zelt

extern "C" void zelt_set_database_version(int version) { zelt::loader.database_version = version; }

extern "C" int zelt_get_database_version(void) { return zelt::loader.database_version; }
