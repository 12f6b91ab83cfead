// The whole check of one hooked call (zelt/call.h): the parameter store, the current script, the
// function info and parameter check, the flow buffer, the check of the loaded generation, and
// the verdict record.
//
// Work: the argument copies, one script name compare, the checks. Everything lives on the stack
// or in the handle; nothing is allocated and no name is looked up.

#include <cstring>

#include "database/call_handles_internal.h"
#include "zelt/buffers.h"
#include "zelt/call.h"
#include "zelt/chain.h"
#include "zelt/combined_check.h"
#include "zelt/filecheck.h"
#include "zelt/funcinfo.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/walk.h"

namespace zelt {
namespace {

void StoreArguments(const char *const *args, const uint64_t *lengths, int count) {
  zelt_free_func_params_new();
  if (args == nullptr) return;
  const int stored = count < ZELT_PARAM_SLOTS ? count : ZELT_PARAM_SLOTS;
  for (int i = 0; i < stored; ++i) {
    const char *value = args[i];
    const uint64_t length =
        lengths != nullptr ? lengths[i] : (value != nullptr ? std::strlen(value) : 0);
    zelt_add_func_param_new(value, length);
  }
}

// Steps 3 and 4: the code this call adds, after the parameter check of a legacy function.
char CallCode(const call_handle *handle) {
  char info[3];
  std::memcpy(info, handle->info, sizeof info);
  zelt_reset_logger_rce();
  if (handle->has_info && handle->rule == nullptr) {
    // The check does nothing without flags; most functions have none.
    const int flags = zelt_get_params_flags(info);
    if (flags != 0) zelt_param_check(info, nullptr, flags);
  }
  return info[0];
}

void FillVerdict(const chain_result &result, const call_handle *handle, char code,
                 const call_settings *settings, call_verdict *verdict) {
  verdict->result = result.result;
  verdict->recognizer = result.recognizer;
  verdict->chain_id = result.chain_id;
  verdict->chain_category = result.chain_category;
  verdict->action = zelt_result_action(&result, settings->action);
  // Only a verdict of the common recognizer can be an open for reading.
  verdict->open_read =
      result.recognizer == RECOGNIZER_COMMON
          ? zelt_check_open_read(handle->name, nullptr, result.recognizer, result.chain_id)
          : 0;
  verdict->code = code;
  verdict->recognizer_name = result.recognizer_name;
  verdict->rule_text = result.rule_text;
}

}  // namespace
}  // namespace zelt

extern "C" int zelt_check_call(const call_handle *handle, const char *const *args,
                               const uint64_t *arg_lengths, int arg_count, const char *script,
                               const call_settings *settings, call_verdict *verdict) {
  if (verdict == nullptr) return 0;
  std::memset(verdict, 0, sizeof *verdict);
  if (handle == nullptr || settings == nullptr) return 0;

  zelt::StoreArguments(args, arg_lengths, arg_count);
  if (script != nullptr) zelt_set_cur_php_fname(script, nullptr, 0);
  const char code = zelt::CallCode(handle);
  if (code != '\0') zelt_queue_buffer_add(code);

  // Before zelt_queue_buffer_init there is no flow buffer: the checks see the empty flow.
  char no_flow[1] = {'\0'};
  char *flow = zelt_queue_buffer_string();
  if (flow == nullptr) flow = no_flow;
  const uint64_t flow_length = zelt_queue_buffer_string_len();
  chain_result result;
  if (handle->rule != nullptr) {
    zelt_pd_database_check(&result, handle->rule, flow, flow_length, settings->log_mode,
                           settings->min_level, settings->group_key);
  } else {
    zelt_check_chain(nullptr, &result, settings->log_mode, handle->name, flow, flow_length,
                     settings->min_level, settings->group_key);
  }
  zelt::FillVerdict(result, handle, code, settings, verdict);
  return verdict->result;
}
