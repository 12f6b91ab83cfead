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
// a write lock is never read half-way.

#include "zelt/loader.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/database_internal.h"
#include "database/script_rules_internal.h"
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
constexpr char kLockFile[] = ".zelt-lock";
constexpr char kDefaultWhitelist[] = "rules_whitelist";
constexpr char kApplicationsDir[] = "applications/";
constexpr char kAppWhitelistSuffix[] = "_rules_whitelist";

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

// Restores the arena dump at path while the shared lock is held. NULL when the lock file cannot
// be opened or locked, or when the restore refuses the file.
void *RestoreUnderLock(const char *path) {
  UniqueFd lock(OpenLockFile());
  if (!lock.valid() || !TakeSharedLock(lock.get())) return nullptr;
  return brp_restore_dump(path, ZELT_DUMP_KEY);
}

// =============================================================================================
// Root, whitelist and patterns
// =============================================================================================

// Slot 0 of the arena's pointer table, when it holds a whole db_root inside the arena; NULL
// when the table is missing, the slot is empty, or the record would run past the arena's end.
db_root *RootOf(void *arena) {
  void *slot0 = brp_get_pointer_with_number(arena, 0);
  if (slot0 == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(arena);
  const uintptr_t root = reinterpret_cast<uintptr_t>(slot0);
  const uint64_t size = brp_get_region_size(arena);
  if (root < start || root - start > size || size - (root - start) < sizeof(db_root)) {
    return nullptr;
  }
  return static_cast<db_root *>(slot0);
}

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
// characters), anything else "rules_whitelist". A missing file leaves the map empty.
void LoadRulesWhitelist(typed_map *map, const copy_request *request) {
  std::memset(map, 0, sizeof *map);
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

void ToHostByteOrder(void *code, void *extra) {
  (void)pcre_pattern_to_host_byte_order(static_cast<pcre *>(code),
                                        static_cast<pcre_extra *>(extra), nullptr);
}

void ConvertSlot(const pattern_slot *slot) {
  if (slot->pattern_count > 0) ToHostByteOrder(slot->code, slot->extra);
}

void ConvertMatchSlot(const match_slot *slot) {
  if (slot->match_kind == MATCH_KIND_PATTERN) ConvertSlot(&slot->pattern);
}

// The flow patterns of every entry of every list of the table. A table whose count is positive
// but whose array is missing holds no entries.
void ConvertFpTable(const fp_table *table) {
  const fp_entry_slot *lists = table->entry_lists;
  const int32_t count = table->entry_list_count;
  if (lists == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    for (const chain_rule *entry = lists[i].first; entry != nullptr; entry = entry->next) {
      ConvertSlot(&entry->flow_pattern);
    }
  }
}

// Every compiled pattern of the database, in this order: the parameter patterns; per rule of
// rule_list its flow pattern, the patterns of match1, match2 and match3, then its own false-
// positive table; last the root's false-positive table. Patterns already in host order are
// left as they are.
void ConvertPatterns(const db_root *root) {
  for (const param_pattern *p = root->param_patterns; p != nullptr; p = p->next) {
    if (p->pattern_count > 0) ToHostByteOrder(p->code, p->extra);
  }
  for (const chain_rule *rule = root->rule_list; rule != nullptr; rule = rule->next) {
    ConvertSlot(&rule->flow_pattern);
    ConvertMatchSlot(&rule->match1);
    ConvertMatchSlot(&rule->match2);
    ConvertMatchSlot(&rule->match3);
    ConvertFpTable(&rule->fp_table);
  }
  ConvertFpTable(&root->fp_table);
}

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

// global_copy_arena holds the legacy arena (or NULL when no file gave one).
int FinishLegacyLoad(const copy_request *request) {
  if (loader.global_copy_arena == nullptr) return Fail(ZELT_COPY_NOT_LOADED);
  db_root *root = RootOf(loader.global_copy_arena);
  if (root == nullptr) return Fail(ZELT_COPY_NO_ROOT);
  InstallGlobalCopy(root);
  LoadRulesWhitelist(&root->rules_whitelist, request);
  ConvertPatterns(root);
  zelt_load_script_rules();
  return ZELT_COPY_LOADED;
}

// An explicit arena dump, read under the lock. Until the lock is granted nothing changes, the
// database version included; afterwards the copy loaded before is released for the new one.
int LoadExplicitDump(const copy_request *request) {
  UniqueFd lock(OpenLockFile());
  if (!lock.valid()) return ZELT_COPY_NO_LOCK_FILE;
  if (!TakeSharedLock(lock.get())) return ZELT_COPY_LOCK_FAILED;
  void *arena = brp_restore_dump(request->dump_path, ZELT_DUMP_KEY);
  lock.Close();
  zelt_free_global_copy();
  loader.database_version = 0;
  loader.global_copy_arena = arena;
  loader.global_copy_release = free;
  return FinishLegacyLoad(request);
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
  zelt_free_global_copy();
  loader.database_version = 0;
  if (zelt_pd_database_init() != 0) return FinishCombinedLoad(request);

  const LegacyCandidate *candidate = ChooseCandidate();
  if (candidate == nullptr) return Fail(ZELT_COPY_NOT_LOADED);
  PathBuffer rules_path;
  PathBuffer mapped_path;
  struct stat rules_st;
  struct stat mapped_st;
  if (OptsPath(candidate->rules, rules_path)) SetCurrentDbPath(rules_path);
  if (!StatInstalled(candidate->rules, rules_path, &rules_st)) return Fail(ZELT_COPY_NOT_LOADED);

  if (StatInstalled(candidate->mapped, mapped_path, &mapped_st) &&
      mapped_st.st_mtim.tv_sec >= rules_st.st_mtim.tv_sec) {
    brp_release_fn release = nullptr;
    void *arena = brp_restore_mmap_dump(mapped_path, &release);
    if (arena != nullptr) {
      loader.global_copy_arena = arena;
      loader.global_copy_release = release;
      return FinishLegacyLoad(request);
    }
  }
  loader.global_copy_arena = RestoreUnderLock(rules_path);
  loader.global_copy_release = free;
  return FinishLegacyLoad(request);
}

}  // namespace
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
}

}  // namespace zelt

extern "C" void zelt_set_database_version(int version) { zelt::loader.database_version = version; }

extern "C" int zelt_get_database_version(void) { return zelt::loader.database_version; }
