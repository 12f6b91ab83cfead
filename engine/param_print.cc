// Debug-log lines listing the parameters of a hooked call, from a parameter list or from the
// parameter store. Each line is written in pieces: the stamped header, one piece per value,
// then the line end.

#include "engine/engine_internal.h"
#include "zelt/debuglog.h"
#include "zelt/params.h"

namespace zelt {
namespace {

// Decoration of the closing piece: any mode without a stamp that ends the line.
constexpr int kLineEnd = 3;

void WriteHeader(const char *function_name, const char *path_prefix) {
  zelt_write_debug_log(path_prefix, ZELT_LOG_STAMP_OPEN, "FUNC PARAMS %s:",
                       function_name != nullptr ? function_name : "");
}

void WriteValue(const char *value, const char *path_prefix) {
  zelt_write_debug_log(path_prefix, ZELT_LOG_PLAIN, "%s,", value != nullptr ? value : "");
}

void WriteLineEnd(const char *path_prefix) { zelt_write_debug_log(path_prefix, kLineEnd, ""); }

}  // namespace
}  // namespace zelt

extern "C" {

void zelt_print_params(param_list *list, const char *function_name, const char *path_prefix) {
  if (list == nullptr || path_prefix == nullptr) return;
  zelt::WriteHeader(function_name, path_prefix);
  for (const param_node *node = list->head; node != nullptr; node = node->next) {
    zelt::WriteValue(node->value, path_prefix);
  }
  zelt::WriteLineEnd(path_prefix);
}

void zelt_print_params_new(const char *function_name, const char *path_prefix) {
  const int count = zelt_get_params_new_numb();
  if (count <= 0 || path_prefix == nullptr) return;
  zelt::WriteHeader(function_name, path_prefix);
  for (int i = 0; i < count && i < ZELT_PARAM_SLOTS; ++i) {
    int length = 0;
    zelt::WriteValue(zelt::Param(i, &length), path_prefix);
  }
  zelt::WriteLineEnd(path_prefix);
}

}  // extern "C"
