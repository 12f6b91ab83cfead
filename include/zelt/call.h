/*
 * One call per hooked call: the whole sequence a host runs for one call of a hooked PHP
 * function, and why the last load of the rules went wrong.
 *
 * After every load (zelt_make_global_copy) a host learns its hooked functions with
 * zelt_func_foreach (zelt/walk.h) and takes one handle per name with zelt_call_handle. A handle
 * holds what a call needs, so that no call looks a name up: the function's call code (its
 * letter), its function-info bytes and, on a combined set, its function rule. Handles belong to
 * the load: zelt_free_global_copy and the next zelt_make_global_copy release every one of them.
 *
 * At request start the host's sequence stays as it was: zelt_queue_buffer_init (repeat gap),
 * zelt_clear_prepared_buffer, the request variables (zelt/env.h), and the request-initialisation
 * check (zelt_check_chain_rinit). Then each hooked call is one zelt_check_call, which runs, in
 * this order:
 *
 *   1. the parameter store is emptied and args[0 .. arg_count-1] are stored (zelt/params.h;
 *      values past the tenth are not stored);
 *   2. script, when not NULL, is made the current script (zelt_set_cur_php_fname with no map of
 *      its own and force 0: the same name again changes nothing);
 *   3. the RCE-logger mode is cleared, then the function info is copied from the handle and the
 *      legacy parameter check runs on it (zelt_param_check), which may upper-case the call code;
 *   4. the call code, when the handle has one, is added to the flow buffer
 *      (zelt_queue_buffer_add); a handle with no code adds nothing;
 *   5. on a combined set, a handle with a function rule is checked with zelt_pd_database_check
 *      on that rule; otherwise (a legacy set, or a name the combined set lacks) with
 *      zelt_check_chain under the handle's name. Either check runs on the flow buffer in place,
 *      so a rule that upper-cases the newest code leaves the mark in the request's flow;
 *   6. *verdict is filled: the chain_result's fields, the action zelt_result_action gives for
 *      settings->action, and whether zelt_check_open_read applies.
 *
 * The parameter store keeps the call's arguments until the next call empties it, so that a
 * host may print them (zelt_print_params_new) while it logs the verdict.
 *
 * Work of zelt_check_call: the copies of the arguments into the store, one name compare for the
 * script, the checks themselves; nothing is allocated and no name is looked up (the checks use
 * the stack buffers documented for them). Like every check it uses process-wide state without
 * locks: one call at a time per process.
 */
#ifndef ZELT_CALL_H
#define ZELT_CALL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A hooked function of the loaded set. Opaque; taken once per load (zelt_call_handle), valid
 * until the database is released (zelt_free_global_copy, or the next zelt_make_global_copy). */
typedef struct call_handle call_handle;

/* The request's settings a call is checked under. */
typedef struct call_settings {
  int log_mode;   /* non-zero: the log recognizer applies when nothing matched */
  int min_level;  /* rules of a lower level are not tried */
  int group_key;  /* keyed groups entered for this request; 0 none */
  int action;     /* the host's action for a positive verdict, as given to zelt_result_action */
} call_settings;

/* The verdict of one hooked call, owned by the caller and filled whole by zelt_check_call. */
typedef struct call_verdict {
  int32_t result;              /* chain_result.result */
  int32_t recognizer;          /* chain_result.recognizer (RECOGNIZER_*) */
  int32_t chain_id;            /* chain_result.chain_id */
  int32_t chain_category;      /* chain_result.chain_category */
  int32_t action;              /* zelt_result_action(&result, settings->action) */
  int32_t open_read;           /* 1 when zelt_check_open_read applies to this verdict */
  char code;                   /* the flow entry this call added (upper-case when the parameter
                                  check detected); '\0' when the call adds none */
  const char *recognizer_name; /* chain_result.recognizer_name (static text or NULL) */
  const char *rule_text;       /* chain_result.rule_text (valid until the database is released) */
} call_verdict;

/* The handle of function name in the loaded set: NULL when nothing is loaded, name is NULL or
 * the handle cannot be allocated. On a legacy set a func_dict name gets its func_info (code
 * info[0]); on a combined set the first function rule of that name (the mode rule first, then
 * the header's list) gets the rule, its info (zelt_pd_database_make_info) and its letter as
 * code (none for letter 0). A name the set's dictionary lacks (a legacy name only in
 * func_dict_extra, any other name) gets a handle with no code: its calls add nothing to the
 * flow and are checked with their name, as zelt_flow_check checks any name. Each call returns
 * a new handle, even for a name taken before. Work: one dictionary lookup (legacy) or one walk
 * of the function rules (combined); allocates the handle and a copy of the name. */
const call_handle *zelt_call_handle(const char *name);

/* The call code of handle (its letter), or 0 for a handle with no code or NULL. */
int zelt_call_handle_code(const call_handle *handle);

/* One hooked call, whole, in the order of the header comment: args[i] (arg_lengths[i] bytes,
 * i < arg_count; a NULL arg_lengths takes each argument as a NUL-terminated text, a NULL
 * argument is stored as the empty value) into the parameter store, script (when not NULL) made
 * current, function info + parameter check (may upper-case the code), code added to the flow
 * buffer, then the chain check (legacy) or the combined check (combined), and *verdict filled.
 * Returns verdict->result (0 or 1); a NULL handle, settings or verdict: verdict (when not NULL)
 * cleared, nothing else done, returns 0. A handle must belong to the set loaded now. */
int zelt_check_call(const call_handle *handle, const char *const *args,
                    const uint64_t *arg_lengths, int arg_count, const char *script,
                    const call_settings *settings, call_verdict *verdict);

/* Why the last zelt_make_global_copy failed, fell back or loaded in a degraded state (the file
 * and the check that refused it), e.g. "combined database .rules.v2 refused (a function rule's
 * filters list runs past the end); legacy .rules loaded"; NULL after a clean load. Files are
 * named as below the installed base directory (a path set with zelt_pd_set_v2_database_paths
 * as given). Library-owned text, valid until the next zelt_make_global_copy; releasing the
 * database leaves it. */
const char *zelt_last_load_error(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_CALL_H */
