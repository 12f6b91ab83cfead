// Function info of the legacy function dictionary and the legacy parameter check.
//
// Work: one typed lookup for the info; the parameter check makes at most one anchored
// pcre_exec per (parameter, pattern) pair and one domain extraction and typed lookup per
// parameter, in a 256-byte stack buffer and a 30-int output vector. Nothing is allocated.

#include <pcre.h>

#include <cctype>
#include <cstring>

#include "database/database_internal.h"
#include "engine/engine_internal.h"
#include "zelt/chain.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/engine.h"
#include "zelt/funcinfo.h"
#include "zelt/params.h"

namespace zelt {
namespace {

// ---- private helpers ------------------------------------------------------------------------

// Bytes of a func_info copied out to the caller.
constexpr size_t kFuncInfoSize = sizeof(func_info);

// The domain extraction writes at most 255 characters and a NUL.
constexpr size_t kDomainBufferSize = 256;

// Values shorter than these are not tried against the patterns or the domain map.
constexpr int kMinPatternValueLength = 2;
constexpr int kMinDomainValueLength = 5;

void MarkDetection(char *info) {
  info[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(info[0])));
}

// The first pattern of the list, in order, that matches value anchored at its start, or NULL.
const param_pattern *MatchingPattern(const param_pattern *patterns, const char *value,
                                     int length) {
  for (const param_pattern *p = patterns; p != nullptr; p = p->next) {
    if (p->pattern_count <= 0) continue;
    if (PatternMatches(p->code, p->extra, value, length, kAnchoredMatch)) return p;
  }
  return nullptr;
}

// Step one: the database's parameter patterns. true when one matched (and was acted upon).
bool PatternCheck(char *info) {
  const db_root *root = global_copy_root;
  const param_pattern *patterns = root != nullptr ? root->param_patterns : nullptr;
  const int count = ParamCount();
  if (patterns == nullptr || count <= 0) return false;
  for (int i = 0; i < count; ++i) {
    int length = 0;
    const char *value = Param(i, &length);
    if (value == nullptr || length < kMinPatternValueLength) continue;
    const param_pattern *hit = MatchingPattern(patterns, value, length);
    if (hit == nullptr) continue;
    if (hit->rce_mark == 1) zelt_set_logger_rce();
    MarkDetection(info);
    return true;
  }
  return false;
}

// Step two: the domains of the parameters in the database's domain map.
bool DomainCheck(char *info) {
  typed_map *domains = domain_map_view;
  const int count = ParamCount();
  if (domains == nullptr || count <= 0) return false;
  // Cleared once: each extraction writes its own terminated text over the previous one.
  char domain[kDomainBufferSize] = {};
  for (int i = 0; i < count; ++i) {
    int length = 0;
    const char *value = Param(i, &length);
    if (value == nullptr || length < kMinDomainValueLength) continue;
    zelt_extract_domain_name(value, domain);
    if (typed_map_get(domains, domain) != nullptr) {
      MarkDetection(info);
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace zelt

// ---- API ------------------------------------------------------------------------------------

extern "C" {

char *zelt_is_function_hooked(const char *name, char out[3]) {
  typed_map *dict = func_dict_view;
  if (dict == nullptr || name == nullptr || out == nullptr) return nullptr;
  const void *info = typed_map_get(dict, name);
  if (info == nullptr) return nullptr;
  std::memcpy(out, info, zelt::kFuncInfoSize);
  return out;
}

int zelt_get_params_flags(const char *info) {
  if (info == nullptr) return 0;
  return static_cast<signed char>(info[2]) - '0';
}

void zelt_param_check(char *info, void * /*ignored*/, int flags) {
  if (info == nullptr || flags == 0) return;
  if ((flags & FUNC_CHECK_PATTERNS) != 0 && zelt::PatternCheck(info)) return;
  if ((flags & FUNC_CHECK_DOMAINS) != 0) zelt::DomainCheck(info);
}

}  // extern "C"
