/*
 * Where PHP hands calls to the checks:
 *   - internal functions: zend_internal_function.handler replaced by zelt_function_handler,
 *     which finds its hook in the function's reserved slot (zelt_process.function_slot), so an
 *     unhooked function costs nothing and a hooked one no lookup;
 *   - eval: zend_compile_string, for code whose name says it is eval'd code (php -r code and
 *     other compiled strings are not calls);
 *   - include and require: zend_compile_file (called for includes only when opcache misses),
 *     or with zelt.include_hook=opcode a user opcode handler on ZEND_INCLUDE_OR_EVAL, which
 *     sees every include, including those opcache serves from its cache.
 *
 * Function hooks are set at a request start (never at module start: PHP removes the functions
 * of disable_functions after the modules start, and frees them), only on functions in the
 * function table then, and put back by looking each name up again, so that a function removed
 * since is never written to.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <string.h>

#include "php.h"
#include "zend_compile.h"
#include "zend_execute.h"
#include "zend_extensions.h"
#include "php_zelt.h"

/* Functions the compiler turns into opcodes (zend_compile.c, special functions): their
 * calls from global code reach no handler, so they are listed as missing. */
static const char *const zelt_compiled_functions[] = {
    "strlen",        "is_null",         "is_bool",      "is_long",     "is_int",
    "is_integer",    "is_float",        "is_double",    "is_string",   "is_array",
    "is_object",     "is_resource",     "is_scalar",    "boolval",     "intval",
    "floatval",      "doubleval",       "strval",       "defined",     "chr",
    "ord",           "call_user_func_array", "call_user_func", "in_array", "count",
    "sizeof",        "get_class",       "get_called_class", "gettype", "func_num_args",
    "func_get_args", "array_slice",     "array_key_exists",
};

static int zelt_is_compiled_function(const char *name) {
  for (size_t i = 0; i < sizeof zelt_compiled_functions / sizeof zelt_compiled_functions[0];
       ++i) {
    if (strcmp(name, zelt_compiled_functions[i]) == 0) return 1;
  }
  return 0;
}

static zend_op_array *(*zelt_original_compile_string)(zend_string *, const char *,
                                                      zend_compile_position);
static zend_op_array *(*zelt_original_compile_file)(zend_file_handle *, int);
static user_opcode_handler_t zelt_original_include_handler;
static int zelt_opcode_handler_set;
static void (*zelt_saved_execute_ex)(zend_execute_data *);

/* ============================================================================================
 * Internal functions
 * ============================================================================================ */

#define ZELT_MAX_ARGS 10

/* The text of one argument, for the parameter store. Arrays and resources give the empty
 * text; an object gives its string form only when it has one. *temporary receives a string
 * to release afterwards. */
static void zelt_argument_text(zval *arg, const char **text, uint64_t *length,
                               zend_string **temporary) {
  *temporary = NULL;
  ZVAL_DEREF(arg);
  switch (Z_TYPE_P(arg)) {
    case IS_STRING:
      *text = Z_STRVAL_P(arg);
      *length = Z_STRLEN_P(arg);
      return;
    case IS_LONG:
    case IS_DOUBLE:
    case IS_TRUE:
      *temporary = zval_get_string_func(arg);
      break;
    case IS_OBJECT:
      if (Z_OBJCE_P(arg)->__tostring != NULL) *temporary = zval_try_get_string_func(arg);
      break;
    default:
      break;
  }
  if (*temporary != NULL) {
    *text = ZSTR_VAL(*temporary);
    *length = ZSTR_LEN(*temporary);
  } else {
    *text = "";
    *length = 0;
  }
}

static ZEND_NAMED_FUNCTION(zelt_function_handler) {
  zend_internal_function *function = &EX(func)->internal_function;
  const zelt_hook *hook = (const zelt_hook *)function->reserved[zelt_process.function_slot];
  const char *args[ZELT_MAX_ARGS];
  uint64_t lengths[ZELT_MAX_ARGS];
  zend_string *temporaries[ZELT_MAX_ARGS];
  uint32_t count = ZEND_CALL_NUM_ARGS(execute_data);
  if (count > ZELT_MAX_ARGS) count = ZELT_MAX_ARGS;
  for (uint32_t i = 0; i < count; ++i) {
    zelt_argument_text(ZEND_CALL_ARG(execute_data, i + 1), &args[i], &lengths[i],
                       &temporaries[i]);
  }
  /* An argument's __toString that threw: the call is not made, the exception goes on. */
  const int refuse = EG(exception) != NULL ? -1
                                           : zelt_check_hooked_call(hook, args, lengths,
                                                                    (int)count);
  for (uint32_t i = 0; i < count; ++i) {
    if (temporaries[i] != NULL) zend_string_release(temporaries[i]);
  }
  if (refuse < 0) return;
  if (refuse) {
    php_error_docref(NULL, E_WARNING, "call blocked by zelt (chain %d)",
                     (int)zelt_request.chain_id);
    RETURN_FALSE;
  }
  hook->original(INTERNAL_FUNCTION_PARAM_PASSTHRU);
}

void zelt_hooks_apply(void) {
  zelt_process.hooks_pending = 0;
  for (size_t i = 0; i < zelt_process.hook_count; ++i) {
    zelt_hook *hook = &zelt_process.hooks[i];
    hook->hooked = 0;
    switch (hook->kind) {
      case ZELT_HOOK_EVAL:
        hook->hooked = 1;
        zelt_process.eval_hook = hook;
        continue;
      case ZELT_HOOK_INCLUDE:
        hook->hooked = 1;
        zelt_process.include_hook = hook;
        continue;
      case ZELT_HOOK_REQUIRE:
        hook->hooked = 1;
        zelt_process.require_hook = hook;
        continue;
      case ZELT_HOOK_FUNCTION:
        break;
    }
    if (zelt_process.function_slot < 0 || zelt_is_compiled_function(hook->name)) continue;
    zend_function *found = zend_hash_str_find_ptr_lc(CG(function_table), hook->name,
                                                     strlen(hook->name));
    if (found == NULL || found->type != ZEND_INTERNAL_FUNCTION) continue;
    zend_internal_function *function = &found->internal_function;
    /* A name the set lists twice under two spellings reaches one function once. */
    if (function->handler == zelt_function_handler) continue;
    hook->function = function;
    hook->original = function->handler;
    function->reserved[zelt_process.function_slot] = hook;
    function->handler = zelt_function_handler;
    hook->hooked = 1;
  }
}

void zelt_hooks_remove(void) {
  for (size_t i = 0; i < zelt_process.hook_count; ++i) {
    zelt_hook *hook = &zelt_process.hooks[i];
    if (hook->kind == ZELT_HOOK_FUNCTION && hook->function != NULL) {
      /* The function is written to only when the table still holds it with our handler. */
      zend_function *found = CG(function_table) != NULL
                                 ? zend_hash_str_find_ptr_lc(CG(function_table), hook->name,
                                                             strlen(hook->name))
                                 : NULL;
      if (found != NULL && &found->internal_function == hook->function &&
          hook->function->handler == zelt_function_handler) {
        hook->function->handler = hook->original;
        hook->function->reserved[zelt_process.function_slot] = NULL;
      }
      hook->function = NULL;
    }
    hook->hooked = 0;
  }
  zelt_process.eval_hook = zelt_process.include_hook = zelt_process.require_hook = NULL;
  zelt_process.hooks_pending = zelt_process.hook_count > 0;
}

/* ============================================================================================
 * eval
 * ============================================================================================ */

static int zelt_is_eval_name(const char *filename) {
  static const char suffix[] = "eval()'d code";
  const size_t n = strlen(filename);
  return n >= sizeof suffix - 1 && memcmp(filename + n - (sizeof suffix - 1), suffix,
                                          sizeof suffix - 1) == 0;
}

static zend_op_array *zelt_compile_string(zend_string *source, const char *filename,
                                          zend_compile_position position) {
  const zelt_hook *hook = zelt_process.eval_hook;
  if (hook != NULL && filename != NULL && zelt_is_eval_name(filename)) {
    const char *args[1] = {ZSTR_VAL(source)};
    const uint64_t lengths[1] = {ZSTR_LEN(source)};
    if (zelt_check_hooked_call(hook, args, lengths, 1)) {
      php_error_docref(NULL, E_WARNING, "eval blocked by zelt (chain %d)",
                       (int)zelt_request.chain_id);
      return NULL;
    }
  }
  return zelt_original_compile_string(source, filename, position);
}

/* ============================================================================================
 * include and require
 * ============================================================================================ */

static const zelt_hook *zelt_include_hook_for(uint32_t include_type) {
  switch (include_type) {
    case ZEND_INCLUDE:
    case ZEND_INCLUDE_ONCE:
      return zelt_process.include_hook;
    case ZEND_REQUIRE:
    case ZEND_REQUIRE_ONCE:
      return zelt_process.require_hook;
    default:
      return NULL;
  }
}

/* The include or require being executed by user code, or NULL (the main script, a syntax
 * check, opcache_compile_file ...). */
static const zend_op *zelt_current_include(void) {
  const zend_execute_data *ex = EG(current_execute_data);
  if (ex == NULL || ex->func == NULL || !ZEND_USER_CODE(ex->func->type) || ex->opline == NULL) {
    return NULL;
  }
  return ex->opline->opcode == ZEND_INCLUDE_OR_EVAL ? ex->opline : NULL;
}

static zend_op_array *zelt_compile_file(zend_file_handle *file, int type) {
  const zend_op *include = zelt_current_include();
  if (include != NULL && file->filename != NULL) {
    const zelt_hook *hook = zelt_include_hook_for(include->extended_value);
    (void)type;
    if (hook != NULL) {
      const char *args[1] = {ZSTR_VAL(file->filename)};
      const uint64_t lengths[1] = {ZSTR_LEN(file->filename)};
      if (zelt_check_hooked_call(hook, args, lengths, 1)) {
        php_error_docref(NULL, E_WARNING, "%s blocked by zelt (chain %d)", hook->name,
                         (int)zelt_request.chain_id);
        return NULL;
      }
    }
  }
  return zelt_original_compile_file(file, type);
}

static int zelt_include_opcode(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  const zelt_hook *hook = zelt_include_hook_for(opline->extended_value);
  if (hook != NULL) {
    zval *operand = zend_get_zval_ptr(opline, opline->op1_type, &opline->op1, execute_data);
    const char *args[1];
    uint64_t lengths[1];
    zend_string *temporary = NULL;
    if (operand != NULL) {
      zelt_argument_text(operand, &args[0], &lengths[0], &temporary);
    } else {
      args[0] = "";
      lengths[0] = 0;
    }
    const int refuse = zelt_check_hooked_call(hook, args, lengths, 1);
    if (temporary != NULL) zend_string_release(temporary);
    if (refuse) {
      /* The include is not made: its operand is released as the handler would, then the
       * warning, which may throw (an error handler): the engine has moved to the exception
       * handling op then. */
      if (opline->op1_type & (IS_TMP_VAR | IS_VAR)) zval_ptr_dtor_nogc(EX_VAR(opline->op1.var));
      php_error_docref(NULL, E_WARNING, "%s blocked by zelt (chain %d)", hook->name,
                       (int)zelt_request.chain_id);
      if (EG(exception) != NULL) return ZEND_USER_OPCODE_CONTINUE;
      if (opline->result_type != IS_UNUSED) ZVAL_FALSE(EX_VAR(opline->result.var));
      EX(opline) = opline + 1;
      return ZEND_USER_OPCODE_CONTINUE;
    }
  }
  if (zelt_original_include_handler != NULL) return zelt_original_include_handler(execute_data);
  return ZEND_USER_OPCODE_DISPATCH;
}

/* ============================================================================================
 * A refused request
 * ============================================================================================ */

/* Top-level code of a refused request (the main script, auto_prepend_file and
 * auto_append_file) is left without running a line: the frame zend_execute set up is taken
 * down as a return would. Everything else runs as before. */
static void zelt_skip_top_code(zend_execute_data *execute_data) {
  if ((ZEND_CALL_INFO(execute_data) & ZEND_CALL_TOP_CODE) == ZEND_CALL_TOP_CODE &&
      EX(prev_execute_data) == NULL) {
    if (EX(return_value) != NULL) ZVAL_NULL(EX(return_value));
    zend_detach_symbol_table(execute_data);
    EG(current_execute_data) = EX(prev_execute_data);
    return;
  }
  zelt_saved_execute_ex(execute_data);
}

void zelt_refuse_main_script(void) {
  if (zend_execute_ex == zelt_skip_top_code) return;
  zelt_saved_execute_ex = zend_execute_ex;
  zend_execute_ex = zelt_skip_top_code;
}

void zelt_request_hooks_end(void) {
  if (zend_execute_ex == zelt_skip_top_code) zend_execute_ex = zelt_saved_execute_ex;
}

/* ============================================================================================
 * Module start and end
 * ============================================================================================ */

void zelt_hooks_startup(void) {
  zelt_original_compile_string = zend_compile_string;
  zend_compile_string = zelt_compile_string;
  if (zelt_process.include_by_opcode) {
    zelt_original_include_handler = zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL);
    zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, zelt_include_opcode);
    zelt_opcode_handler_set = 1;
  } else {
    zelt_original_compile_file = zend_compile_file;
    zend_compile_file = zelt_compile_file;
  }
}

/* A hook another extension wrapped since (opcache wraps zend_compile_file after the modules
 * start) cannot be taken out of its chain; it is left where it is. */
void zelt_hooks_shutdown(void) {
  if (zend_compile_string == zelt_compile_string) {
    zend_compile_string = zelt_original_compile_string;
  }
  if (zelt_original_compile_file != NULL && zend_compile_file == zelt_compile_file) {
    zend_compile_file = zelt_original_compile_file;
  }
  if (zelt_opcode_handler_set &&
      zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL) == zelt_include_opcode) {
    zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, zelt_original_include_handler);
    zelt_opcode_handler_set = 0;
  }
  zelt_request_hooks_end();
}
