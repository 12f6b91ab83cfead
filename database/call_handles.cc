// Call handles: what a hooked call needs of the loaded set, found once per load so that the
// call itself looks no name up.
//
// A legacy handle copies the func_info of its func_dict entry; a combined handle points to its
// function rule in the read-only mapping and copies the info made from it. Both copy the name:
// the check of a name the set lacks, and the read-only-open question, need it after the
// caller's text is gone. Handles live in one list per load, released with the database.
//
// Work: zelt_call_handle makes one typed lookup (legacy) or one walk of the function rules
// (combined) and one allocation.

#include <cstdlib>
#include <cstring>

#include "database/call_handles_internal.h"
#include "database/combined_format.h"
#include "database/database_internal.h"
#include "util/coding.h"
#include "zelt/call.h"
#include "zelt/combined_check.h"
#include "zelt/containers.h"
#include "zelt/database.h"

namespace zelt {
namespace {

struct CallHandlesState {
  call_handle *handles;  // newest first
};

constinit CallHandlesState call_handles = {nullptr};

bool SameName(uint64_t name_at, const char *name) {
  return !PdIsNone(name_at) && std::strcmp(reinterpret_cast<const char *>(PdAt(name_at)), name) == 0;
}

// The first function rule named name, the mode rule first, then the header's list in order;
// NULL when none is.
const unsigned char *FindFunctionRule(const char *name) {
  pd_function_rule rule;
  const uint64_t mode_rule = PdHeader()->mode_rule;
  if (!PdIsNone(mode_rule)) {
    std::memcpy(&rule, PdAt(mode_rule), sizeof rule);
    if (SameName(rule.name, name)) return PdAt(mode_rule);
  }
  for (uint64_t at = kPdFunctionRulesOffset;; at += 8) {
    const uint64_t offset = DecodeFixed64(PdAt(at));
    if (PdIsNone(offset)) return nullptr;
    std::memcpy(&rule, PdAt(offset), sizeof rule);
    if (SameName(rule.name, name)) return PdAt(offset);
  }
}

call_handle *NewHandle(const char *name) {
  const size_t length = std::strlen(name);
  void *block = std::malloc(sizeof(call_handle) + length + 1);
  if (block == nullptr) return nullptr;
  auto *handle = static_cast<call_handle *>(block);
  char *copy = static_cast<char *>(block) + sizeof(call_handle);
  std::memcpy(copy, name, length + 1);
  *handle = call_handle{nullptr, nullptr, copy, {0, 0, 0}, false};
  return handle;
}

void FillCombined(call_handle *handle) {
  const unsigned char *at = FindFunctionRule(handle->name);
  if (at == nullptr) return;
  const auto *rule = reinterpret_cast<const ::pd_function_rule *>(at);
  handle->rule = rule;
  zelt_pd_database_make_info(rule, handle->info);
  handle->has_info = true;
}

void FillLegacy(call_handle *handle) {
  const void *info = typed_map_get(func_dict_view, handle->name);
  if (info == nullptr) return;
  std::memcpy(handle->info, info, sizeof handle->info);
  handle->has_info = true;
}

}  // namespace

void ReleaseCallHandles() {
  call_handle *handle = call_handles.handles;
  while (handle != nullptr) {
    call_handle *next = handle->next;
    std::free(handle);
    handle = next;
  }
  call_handles.handles = nullptr;
}

}  // namespace zelt

// =============================================================================================
// API
// =============================================================================================

extern "C" const call_handle *zelt_call_handle(const char *name) {
  const bool combined = zelt::CombinedDb().pd_map != nullptr;
  if (name == nullptr || (!combined && global_copy_root == nullptr)) return nullptr;
  call_handle *handle = zelt::NewHandle(name);
  if (handle == nullptr) return nullptr;
  if (combined) {
    zelt::FillCombined(handle);
  } else if (func_dict_view != nullptr) {
    zelt::FillLegacy(handle);
  }
  handle->next = zelt::call_handles.handles;
  zelt::call_handles.handles = handle;
  return handle;
}

extern "C" int zelt_call_handle_code(const call_handle *handle) {
  return handle == nullptr ? 0 : static_cast<unsigned char>(handle->info[0]);
}
