// Target detection and the false-positive check: two lookups keyed by path endings, answered
// with the reverse ordered set's partial search.
//
// A false-positive entry is a chain_rule of which only value_class, flow_pattern and next are
// read. Tables come from a database and are used in place; a malformed table (no entry array,
// a key index beyond entry_list_count) is answered with "no false positive" and never read out
// of bounds.
//
// Work: at most three partial searches and a few 4096-byte stack copies per call; one anchored
// pcre_exec per false-positive entry tried. Nothing is allocated.

#include <pcre.h>

#include <cstdint>
#include <cstring>

#include "engine/engine_internal.h"
#include "request/settings_internal.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/engine.h"
#include "zelt/params.h"
#include "zelt/paths.h"

namespace zelt {
namespace {

// ---- private helpers ------------------------------------------------------------------------

constexpr char kFallbackKey[] = "***";

// Which entries of a list take part: all of them for the script's own key, only the
// regular-expression entries for the fallback key.
enum class EntryScope { kScriptKey, kFallbackKey };

bool StoredPatternMatches(const pattern_slot &pattern, const char *subject, int subject_length) {
  if (pattern.pattern_count <= 0) return false;
  return PatternMatches(pattern.code, pattern.extra, subject, subject_length, kAnchoredMatch);
}

bool EntryMatches(const chain_rule &entry, const char *subject, int subject_length,
                  EntryScope scope) {
  const char *value_class = entry.value_class;
  if (value_class == nullptr || subject == nullptr) return false;
  if (value_class[0] == 'A') {
    return scope == EntryScope::kScriptKey && subject[0] == '\0';
  }
  const pattern_slot pattern = entry.flow_pattern;
  return StoredPatternMatches(pattern, subject, subject_length);
}

// The first entry of key index's list, or NULL when the table has none for it.
const chain_rule *EntryList(const fp_table &table, int index) {
  const fp_entry_slot *lists = table.entry_lists;
  if (index < 0 || lists == nullptr || index >= table.entry_list_count) return nullptr;
  return lists[index].first;
}

bool ListMatches(const chain_rule *entry, const char *subject, int subject_length,
                 EntryScope scope) {
  for (; entry != nullptr; entry = entry->next) {
    if (EntryMatches(*entry, subject, subject_length, scope)) return true;
  }
  return false;
}

// The directory part of a path (before its last '/'), as a length; -1 when it has no '/'.
int DirectoryLength(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? -1 : static_cast<int>(slash - path);
}

}  // namespace
}  // namespace zelt


// ---- API ------------------------------------------------------------------------------------

extern "C" int zelt_target_detection_by_map_reverse(const char *path, const rev_ordered_set *set) {
  if (path == nullptr || set == nullptr) return 0;
  char base[zelt::kPathBufferSize];
  zelt::ScriptBaseDirectory(base);
  char resolved_buffer[zelt::kPathBufferSize];
  const char *resolved = zelt::ResolvedOrGiven(path, base, resolved_buffer);

  // The set reads exactly `length` bytes backwards, so the directory is searched in place as a
  // prefix of the resolved path rather than copied.
  const size_t length = std::strlen(resolved);
  if (zelt_rev_ordered_find_partial(set, resolved, static_cast<uint32_t>(length)) >= 0) return 1;
  const int directory = zelt::DirectoryLength(resolved);
  if (directory < 0) return 0;
  return zelt_rev_ordered_find_partial(set, resolved, static_cast<uint32_t>(directory)) >= 0 ? 1
                                                                                              : 0;
}

extern "C" int zelt_target_fpa_postivie_detection_by_map_reverse(void) {
  const rev_ordered_set *targets = target_set_view;
  if (targets == nullptr) return 0;
  for (int i = 0; i < ZELT_PARAM_SLOTS; ++i) {
    int length = 0;
    const char *value = zelt::Param(i, &length);
    if (value == nullptr) break;
    if (length > 4 && zelt_target_detection_by_map_reverse(value, targets) != 0) return 1;
  }
  return 0;
}

extern "C" int zelt_check_fp_inner(const char *subject, int subject_length, int fallback,
                                   const fp_table *table) {
  using zelt::EntryScope;
  if (table == nullptr) return 0;
  const rev_ordered_set *keys = &table->keys;

  const zelt::CurrentScriptState &script = zelt::CurrentScript();
  const int index = zelt_rev_ordered_find_partial(
      keys, script.cur_php_fname, static_cast<uint32_t>(script.cur_php_fname_len));
  const chain_rule *own = zelt::EntryList(*table, index);
  if (own != nullptr) {
    // The script has entries of its own: they decide, whatever the fallback says.
    return zelt::ListMatches(own, subject, subject_length, EntryScope::kScriptKey) ? 1 : 0;
  }
  if (fallback == 0) return 0;

  const int fallback_index = zelt_rev_ordered_find_partial(
      keys, zelt::kFallbackKey, static_cast<uint32_t>(sizeof zelt::kFallbackKey - 1));
  const chain_rule *shared = zelt::EntryList(*table, fallback_index);
  return zelt::ListMatches(shared, subject, subject_length, EntryScope::kFallbackKey) ? 1 : 0;
}
