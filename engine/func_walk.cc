// Walks over the hooked functions of the loaded database, the dictionary printers, and small
// accessors used around the checks.
//
// The legacy dictionaries are typed maps inside the loaded arena, walked in their own order
// (buckets ascending, each chain from its head); the combined database's function rules are
// read in place in the mapping. Nothing here allocates.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "database/combined_format.h"
#include "database/database_internal.h"
#include "util/coding.h"
#include "zelt/chain.h"
#include "zelt/combined_check.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/walk.h"

namespace zelt {
namespace {

constexpr int kLetters = 256;

// Reports the function rule at offset of the mapping.
void ReportFunctionRule(zelt_func_callback callback, uint64_t offset) {
  const unsigned char *at = PdAt(offset);
  pd_function_rule rule;
  std::memcpy(&rule, at, sizeof rule);
  const char *name = PdIsNone(rule.name) ? nullptr : reinterpret_cast<const char *>(PdAt(rule.name));
  callback(name, nullptr, rule.letter != 0 ? 1 : 0,
           static_cast<int>(rule.function_flags & kPdFlagReported),
           reinterpret_cast<const ::pd_function_rule *>(at));
}

// Calls visit(key, value bytes) for every entry of map, in its walk order; nothing for NULL.
template <typename Visit>
void EachEntry(const typed_map *map, Visit visit) {
  if (map == nullptr) return;
  map_cursor cursor = map_iter_();
  while (const char *key = map_next_(&map->head, &cursor)) visit(key, map_value_(&cursor));
}

// A typed lookup (it records its result in the map); false for a NULL map.
bool TypedHas(typed_map *map, const char *key) {
  return map != nullptr && typed_map_get(map, key) != nullptr;
}

bool UntypedHas(const typed_map *map, const char *key) {
  return map != nullptr && map_get_(&map->head, key) != nullptr;
}

// The letter_map of the loaded legacy root, or NULL.
const typed_map *LetterMap() {
  const db_root *root = global_copy_root;
  return root == nullptr ? nullptr : &root->letter_map;
}

}  // namespace
}  // namespace zelt

// =============================================================================================
// API
// =============================================================================================

extern "C" {

int zelt_pd_database_func_foreach(zelt_func_callback callback) {
  if (zelt::CombinedDb().pd_map == nullptr) return 0;
  if (callback == nullptr) return 1;
  const uint64_t mode_rule = zelt::PdHeader()->mode_rule;
  if (!zelt::PdIsNone(mode_rule)) zelt::ReportFunctionRule(callback, mode_rule);
  for (uint64_t at = zelt::kPdFunctionRulesOffset;; at += 8) {
    const uint64_t rule = zelt::DecodeFixed64(zelt::PdAt(at));
    if (zelt::PdIsNone(rule)) break;
    zelt::ReportFunctionRule(callback, rule);
  }
  return 1;
}

int zelt_func_foreach(zelt_func_callback callback) {
  const int combined = zelt_pd_database_func_foreach(callback);
  if (combined != 0) return combined;
  if (callback == nullptr) return 0;
  typed_map *dict = func_dict_view;
  typed_map *extra = func_dict_extra_view;
  zelt::EachEntry(dict, [&](const char *key, void *value) {
    dict->lookup_result = value;
    const int in_extra = zelt::TypedHas(extra, key) ? 1 : 0;
    callback(key, static_cast<const func_info *>(value), 1, in_extra, nullptr);
  });
  zelt::EachEntry(extra, [&](const char *key, void *) {
    if (!zelt::TypedHas(dict, key)) callback(key, nullptr, 0, 1, nullptr);
  });
  return 0;
}

int zelt_is_eval_in_func_list(void) {
  typed_map *dict = func_dict_view;
  return dict == nullptr || zelt::TypedHas(dict, "eval") ? 1 : 0;
}

int zelt_result_action(const chain_result *result, int action) {
  return result != nullptr && result->recognizer == RECOGNIZER_INTERNAL ? 0 : action;
}

db_root *zelt_get_global_data(void) { return global_copy_root; }

uint32_t zelt_make_anyop_old(unsigned char a, int b) {
  return 1u + static_cast<uint32_t>(a) * 65536u + (static_cast<uint32_t>(b) & 0xFFu) * 16777216u;
}

void zelt_print_func_dict_letter(void) {
  const typed_map *dict = func_dict_view;
  zelt::EachEntry(dict, [](const char *key, void *value) {
    std::printf("%c\t%s\n", static_cast<const func_info *>(value)->call_code, key);
  });
  zelt::EachEntry(zelt::LetterMap(), [&](const char *key, void *value) {
    const char *name = static_cast<const char *>(value);
    if (!zelt::UntypedHas(dict, name)) std::printf("%c\t%s\n", key[0], name);
  });
}

void zelt_print_func_dict(void) {
  const typed_map *letters = zelt::LetterMap();
  bool seen[zelt::kLetters] = {};
  zelt::EachEntry(func_dict_view, [&](const char *key, void *value) {
    const char letter = static_cast<const func_info *>(value)->call_code;
    const unsigned char index = static_cast<unsigned char>(letter);
    if (seen[index]) return;
    seen[index] = true;
    const char text[2] = {letter, '\0'};
    const void *name = letters == nullptr ? nullptr : map_get_(&letters->head, text);
    std::printf("%c\t%s\n", letter, name != nullptr ? static_cast<const char *>(name) : key);
  });
}

void zelt_print_groups_dict(void) {
  const db_root *root = global_copy_root;
  if (root == nullptr) return;
  for (const rule_group *group = root->group_list; group != nullptr; group = group->next) {
    if (group->group_default == 0) continue;
    const char *name = group->group_name;
    std::printf("%d\t%s\n", static_cast<int>(group->group_id), name != nullptr ? name : "(null)");
  }
}

}  // extern "C"
