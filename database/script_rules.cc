// Per-script rules: the script index and the cache of loaded rule lists. The script default
// recognizer (engine/) tries the lists handed out here.
//
// Every file lives in "phpvarnok.compiled.rules/" under the installed base directory. The
// index (root: a typed_map of script key -> base-name text) is loaded by the database loader;
// a key's rule list (root: its first chain_rule) is loaded on first use, from base +
// ".sruledump" (mapped) or else base + ".srule" (arena dump), and cached until a reset. A key
// whose files give no rules is cached as NO_SCRIPT_RULES, so it is not looked up again.
//
// The directory is opened once, when the index is loaded, and every later file is read from
// that open directory for as long as the index is held: an installer that puts a new set in
// place by exchanging the whole directory leaves this process reading the set it loaded, never
// the new index's rules beside the old database. While the index is held, a shared lock on the
// directory's ".zelt-generation" file (an open-file-description lock, so that no other close
// in the process drops it) tells the installer that the directory is still read.
//
// Two slots answer repeated requests without a map lookup: one for "*", one for every other
// key. A slot remembers the script-name source pointer it was filled for, and the script slot
// also a copy of the key's text: a host's script name dies with its request and the next
// request's name can land at the same address, so an equal pointer is only a hit when the key
// is the same text too. The answer for "*" does not depend on the script, so that slot needs
// the pointer alone.
//
// Work: a request answered by a slot costs a pointer compare (and for a script key a compare
// of its text); by the cache, one map lookup.
// Loading a key maps or restores one file and allocates one handle and one cache entry.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/arena_span.h"
#include "database/installed_layout.h"
#include "database/script_rules_internal.h"
#include "database/stored_records.h"
#include "shared-storage/arena_check.h"
#include "shared-storage/dumper_internal.h"
#include "shared-storage/mmap_dump_internal.h"
#include "util/coding.h"
#include "util/opts_paths_internal.h"
#include "util/raii.h"
#include "zelt/chain.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/storage.h"
#include "zelt/util.h"

namespace zelt {
namespace {

// ---- state ----------------------------------------------------------------------------------

using layout::kScriptIndexFile;
using layout::kScriptIndexMappedFile;
using layout::kScriptRulesDir;
using layout::kScriptRulesGenerationLock;
using layout::kScriptRulesMappedSuffix;
using layout::kScriptRulesSuffix;

struct CacheSlot {
  script_rules_handle *cached_handle;  // NULL, a handle or NO_SCRIPT_RULES
  const char *cached_src;              // the source the answer was given for
};

// The script slot's key, as it was when the slot was filled; empty when the slot is empty. A
// key too long for it is answered without being kept in the slot.
struct CachedKey {
  char text[kPathBufferSize];
};

struct ScriptRulesState {
  typed_map *script_index;  // root of script_index_arena; NULL = no per-script rules
  void *script_index_arena;
  brp_release_fn script_index_release;
  int script_dir_fd;   // the directory the index came from, -1 without an index
  int generation_fd;   // its ".zelt-generation", locked shared; -1 when it has none
  // key -> script_rules_handle * or NO_SCRIPT_RULES (8-byte values, heap).
  typed_map script_rules_cache;
  CacheSlot star_slot;
  CacheSlot script_slot;
  CachedKey script_slot_key;
};

constinit ScriptRulesState script_rules = {nullptr, nullptr, &::free, -1, -1, {}, {}, {}, {}};

// ---- private helpers ------------------------------------------------------------------------

// "<base dir>/phpvarnok.compiled.rules/<base><suffix>" into out, and in *name the part after
// the directory: the file name opened relative to the directory. false when the whole path does
// not fit: zelt_strnadd cuts what does not fit and leaves a full buffer without its NUL, and a
// cut name would open another file.
bool ScriptRulesName(const char *base, const char *suffix, char (&out)[kPathBufferSize],
                     const char **name) {
  if (!OptsPath(kScriptRulesDir, out)) return false;
  const size_t dir_length = std::strlen(out);
  uint64_t remaining = kPathBufferSize - dir_length;
  // A base name read from the index is bounded here: one that does not fit is refused below.
  zelt_strnadd(out, base, strnlen(base, kPathBufferSize), kPathBufferSize, &remaining);
  zelt_strnadd(out, suffix, std::strlen(suffix), kPathBufferSize, &remaining);
  if (remaining == 0) return false;
  *name = out + dir_length;
  // The joined path names a file below the directory even when the base name begins with '/';
  // the name opened relative to the directory must too.
  while (**name == '/') ++*name;
  return true;
}

// The script rules directory of the current base, open, or -1.
int OpenScriptRulesDir() {
  char dir[kPathBufferSize];
  if (!OptsPath(kScriptRulesDir, dir)) return -1;
  return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The directory's generation file with a shared lock on it, or -1 (no such file, or an
// installer is removing the directory: then nothing keeps it, as without the file).
int LockGeneration(int dir_fd) {
  const int fd = openat(dir_fd, kScriptRulesGenerationLock, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Slot 0 of a loaded arena when the pointer table and the `len` bytes of the root it names lie
// in the arena, else NULL.
void *SlotZero(void *arena, uint64_t len) {
  void *root = ArenaPointerWithNumber(arena, 0);
  return root != nullptr && ArenaSpan::Of(arena).Holds(root, len) ? root : nullptr;
}

// The recognizer walks a script's rules along `next` on every check and runs the matcher on
// each, with its patterns as stored: a list that leaves the arena or does not end, or a rule
// whose texts, tables or patterns do (database/stored_records.h), is refused when it is loaded.
bool RuleListStaysInArena(void *arena, const chain_rule *first) {
  RecordChecks checks(arena);
  return WalkList(checks.span(), first, [](const chain_rule *r) { return r->next; },
                  [&](const chain_rule *r) { return checks.RuleInPlace(r) == RuleFault::kNone; });
}

// The index at slot 0 of arena when it and its map lie in the arena (each value a base-name
// text there, or NULL), else NULL.
typed_map *IndexAtSlotZero(void *arena) {
  auto *index = static_cast<typed_map *>(SlotZero(arena, sizeof(typed_map)));
  if (index == nullptr) return nullptr;
  RecordChecks checks(arena);
  return checks.Map(index, StoredMapKind::kTextPointer) ? index : nullptr;
}

void ReleaseScriptIndex() {
  if (script_rules.script_index_arena != nullptr && script_rules.script_index_release != nullptr) {
    script_rules.script_index_release(script_rules.script_index_arena);
  }
  script_rules.script_index = nullptr;
  script_rules.script_index_arena = nullptr;
  script_rules.script_index_release = &::free;
  if (script_rules.generation_fd >= 0) close(script_rules.generation_fd);
  if (script_rules.script_dir_fd >= 0) close(script_rules.script_dir_fd);
  script_rules.generation_fd = -1;
  script_rules.script_dir_fd = -1;
}

// The index and the directory it was read from (whose descriptor the state now owns).
void InstallScriptIndex(void *arena, brp_release_fn release, typed_map *index, UniqueFd *dir) {
  ReleaseScriptIndex();
  script_rules.script_index = index;
  script_rules.script_index_arena = arena;
  script_rules.script_index_release = release;
  script_rules.script_dir_fd = dir->Release();
  script_rules.generation_fd = LockGeneration(script_rules.script_dir_fd);
}

// A new handle for the rules at slot 0 of arena, or NULL (no root, a list that leaves the
// arena, or no memory).
script_rules_handle *NewHandle(void *arena, brp_release_fn release) {
  auto *first = static_cast<chain_rule *>(SlotZero(arena, sizeof(chain_rule)));
  if (first == nullptr || !RuleListStaysInArena(arena, first)) return nullptr;
  auto *handle = static_cast<script_rules_handle *>(std::malloc(sizeof(script_rules_handle)));
  if (handle == nullptr) return nullptr;
  *handle = {first, arena, release};
  return handle;
}

void ReleaseHandle(script_rules_handle *handle) {
  if (handle->rules_arena != nullptr && handle->rules_release != nullptr) {
    handle->rules_release(handle->rules_arena);
  }
  std::free(handle);
}

// The rules of one base name: the mapped dump when it maps and has a root, else the arena dump.
script_rules_handle *LoadRuleFiles(const char *base) {
  const int dir = script_rules.script_dir_fd;
  char path[kPathBufferSize];
  const char *name = nullptr;
  if (ScriptRulesName(base, kScriptRulesMappedSuffix, path, &name)) {
    brp_release_fn release = &::free;
    if (void *arena = dump::MapDumpAt(dir, name, &release)) {
      if (script_rules_handle *handle = NewHandle(arena, release)) return handle;
      release(arena);
    }
  }
  if (ScriptRulesName(base, kScriptRulesSuffix, path, &name)) {
    if (void *arena = dump::RestoreDumpAt(dir, name, ZELT_DUMP_KEY)) {
      if (script_rules_handle *handle = NewHandle(arena, &::free)) return handle;
      std::free(arena);
    }
  }
  return nullptr;
}

// The rules that the index names for key, loaded; NULL when there are none.
script_rules_handle *LoadKey(const char *key) {
  const void *value = typed_map_get(script_rules.script_index, key);
  if (value == nullptr) return nullptr;
  const char *base = DecodePointer<const char>(value);
  if (base == nullptr) return nullptr;
  return LoadRuleFiles(base);
}

script_rules_handle *CachedValue(const void *value) {
  return DecodePointer<script_rules_handle>(value);
}

// What a cached value answers: NO_SCRIPT_RULES is never handed out.
script_rules_handle *Answer(script_rules_handle *cached) {
  return cached == NO_SCRIPT_RULES ? nullptr : cached;
}

// True when slot (the star slot when star) holds the answer for key from source.
bool SlotHolds(const CacheSlot &slot, bool star, const char *key, const char *source) {
  if (slot.cached_src != source) return false;
  return star || std::strcmp(script_rules.script_slot_key.text, key) == 0;
}

// Fills the slot's identity for key from source. The script slot keeps key's text; a key too
// long to keep leaves the slot without a source, so that it never answers.
void FillSlot(CacheSlot &slot, bool star, const char *key, const char *source) {
  slot.cached_src = source;
  if (star) return;
  char (&kept)[kPathBufferSize] = script_rules.script_slot_key.text;
  const size_t length = strnlen(key, kPathBufferSize);
  if (length == kPathBufferSize) {
    kept[0] = '\0';
    slot.cached_src = nullptr;
    return;
  }
  std::memcpy(kept, key, length + 1);
}

}  // namespace

bool ScriptRulesPresent() {
  return script_rules.script_index != nullptr && script_rules.script_index->head.entry_count > 0;
}

void ResetScriptRulesState() {
  zelt_reset_script_rules();
  ReleaseScriptIndex();
}

}  // namespace zelt

// ---- API ------------------------------------------------------------------------------------

extern "C" {

void zelt_load_script_rules(void) {
  using zelt::script_rules;
  zelt::UniqueFd dir(zelt::OpenScriptRulesDir());
  char path[zelt::kPathBufferSize];
  const char *name = nullptr;
  brp_release_fn release = &::free;
  void *arena = dir.valid() && zelt::ScriptRulesName(zelt::kScriptIndexMappedFile, "", path, &name)
                    ? zelt::dump::MapDumpAt(dir.get(), name, &release)
                    : nullptr;
  if (arena != nullptr) {
    if (typed_map *index = zelt::IndexAtSlotZero(arena)) {
      zelt::InstallScriptIndex(arena, release, index, &dir);
      return;
    }
    release(arena);
  } else if (script_rules.script_index != nullptr) {
    return;
  }
  zelt::ReleaseScriptIndex();
  if (!dir.valid() || !zelt::ScriptRulesName(zelt::kScriptIndexFile, "", path, &name)) return;
  arena = zelt::dump::RestoreDumpAt(dir.get(), name, ZELT_DUMP_KEY);
  if (arena == nullptr) return;
  typed_map *index = zelt::IndexAtSlotZero(arena);
  if (index == nullptr) {
    std::free(arena);
    return;
  }
  zelt::InstallScriptIndex(arena, &::free, index, &dir);
}

void zelt_free_script_index(void) { zelt::ReleaseScriptIndex(); }

script_rules_handle *zelt_get_script_rules(const char *key, const char *source) {
  using zelt::script_rules;
  if (script_rules.script_index == nullptr || source == nullptr || key == nullptr) return nullptr;
  const bool star = std::strcmp(key, zelt::kEveryScriptKey) == 0;
  zelt::CacheSlot &slot = star ? script_rules.star_slot : script_rules.script_slot;
  if (zelt::SlotHolds(slot, star, key, source)) return zelt::Answer(slot.cached_handle);
  zelt::FillSlot(slot, star, key, source);

  typed_map *cache = &script_rules.script_rules_cache;
  if (const void *value = typed_map_get(cache, key)) {
    if (script_rules_handle *cached = zelt::CachedValue(value)) {
      slot.cached_handle = cached;
      return zelt::Answer(cached);
    }
  }
  slot.cached_handle = nullptr;

  script_rules_handle *handle = zelt::LoadKey(key);
  if (handle == nullptr) {
    script_rules_handle *marker = NO_SCRIPT_RULES;
    // When the marker cannot be stored the key is merely looked up again later.
    typed_map_set(cache, key, &marker);
    slot.cached_handle = NO_SCRIPT_RULES;
    return nullptr;
  }
  if (typed_map_set(cache, key, &handle) != 0) {
    // A handle the cache does not hold would never be released: drop it and forget the
    // request, so that the key is loaded again on the next one.
    zelt::ReleaseHandle(handle);
    slot.cached_src = nullptr;
    return nullptr;
  }
  slot.cached_handle = handle;
  return handle;
}

void zelt_reset_script_rules(void) {
  using zelt::script_rules;
  map_head *head = &script_rules.script_rules_cache.head;
  map_cursor cursor = map_iter_();
  while (map_next_(head, &cursor) != nullptr) {
    script_rules_handle *handle = zelt::CachedValue(map_value_(&cursor));
    if (handle == nullptr || handle == NO_SCRIPT_RULES) continue;
    zelt::ReleaseHandle(handle);
  }
  map_deinit_(head);
  // The last lookup result pointed into an entry just freed.
  typed_map_init(&script_rules.script_rules_cache);
  script_rules.star_slot = {};
  script_rules.script_slot = {};
  script_rules.script_slot_key.text[0] = '\0';
}

void zelt_free_queue(void) { zelt_reset_script_rules(); }

}  // extern "C"
