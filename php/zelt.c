/*
 * The zelt extension: module entry, ini entries, module and request life, the PHP functions
 * zelt_status() and zelt_last_verdict(), and the phpinfo() section.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <string.h>
#include <syslog.h>

#include "php.h"
#include "php_ini.h"
#include "zend_extensions.h"
#include "SAPI.h"
#include "ext/standard/info.h"
#include "zend_smart_str.h"
#include "php_zelt.h"

/* Ties the engine's module and request callbacks to the rule-set loader, the call hooks and the
   request checks. Module start reads the ini settings, claims a per-function slot, installs the
   compile or opcode hooks and loads a rule set. Each request start reloads that set if needed,
   sets pending function hooks, gathers the request's variables and runs the start check, which can
   keep the main script from running; request end undoes the per-request part. State that outlives
   a request sits in zelt_process and the current request's in zelt_request, and the reporting
   functions at the end read from both. */
ZEND_DECLARE_MODULE_GLOBALS(zelt)

zelt_process_state zelt_process = {.function_slot = -1};
/* Request start clears only has_verdict, refused, main_script, uri and client. The other verdict
   fields are left as they were, so has_verdict must be tested before they are read. */
zelt_request_state zelt_request;

/* ============================================================================================
 * ini entries
 * ============================================================================================ */

static ZEND_INI_MH(OnUpdateZeltAction) {
  /* The address comes from the field and globals struct named in the ini entry, so that field has
     to be a zend_long. */
  zend_long *target = (zend_long *)ZEND_INI_GET_ADDR();
  if (zend_string_equals_literal_ci(new_value, "log")) {
    *target = ZELT_ACTION_LOG;
  } else if (zend_string_equals_literal_ci(new_value, "block")) {
    *target = ZELT_ACTION_BLOCK;
  } else {
    zend_error(E_WARNING, "zelt: zelt.action is \"%s\"; it takes log or block; %s is used",
               ZSTR_VAL(new_value), *target == ZELT_ACTION_BLOCK ? "block" : "log");
    /* FAILURE makes the engine keep the earlier value. While the entries are being registered, it
       calls this handler again with the default, "log". */
    return FAILURE;
  }
  return SUCCESS;
}

/* OnUpdateString stores a pointer to the ini entry's own text, not a copy. That is why
   zelt_set_load duplicates the settings it later compares. */
PHP_INI_BEGIN()
  STD_PHP_INI_ENTRY("zelt.opts_dir", "", PHP_INI_SYSTEM, OnUpdateString, opts_dir,
                    zend_zelt_globals, zelt_globals)
  STD_PHP_INI_ENTRY("zelt.action", "log", PHP_INI_SYSTEM, OnUpdateZeltAction, action,
                    zend_zelt_globals, zelt_globals)
  STD_PHP_INI_ENTRY("zelt.app_name", "", PHP_INI_SYSTEM, OnUpdateString, app_name,
                    zend_zelt_globals, zelt_globals)
  STD_PHP_INI_ENTRY("zelt.marks_dir", "", PHP_INI_SYSTEM, OnUpdateString, marks_dir,
                    zend_zelt_globals, zelt_globals)
  STD_PHP_INI_ENTRY("zelt.repeat_gap", "1", PHP_INI_SYSTEM, OnUpdateLong, repeat_gap,
                    zend_zelt_globals, zelt_globals)
  STD_PHP_INI_ENTRY("zelt.include_hook", "compile", PHP_INI_SYSTEM, OnUpdateString,
                    include_hook, zend_zelt_globals, zelt_globals)
  STD_PHP_INI_ENTRY("zelt.log", "php", PHP_INI_SYSTEM, OnUpdateString, log, zend_zelt_globals,
                    zelt_globals)
  STD_PHP_INI_ENTRY("zelt.syslog_facility", "user", PHP_INI_SYSTEM, OnUpdateString,
                    syslog_facility, zend_zelt_globals, zelt_globals)
  STD_PHP_INI_ENTRY("zelt.min_level", "0", PHP_INI_PERDIR, OnUpdateLong, min_level,
                    zend_zelt_globals, zelt_globals)
  STD_PHP_INI_ENTRY("zelt.group_key", "0", PHP_INI_PERDIR, OnUpdateLong, group_key,
                    zend_zelt_globals, zelt_globals)
  STD_PHP_INI_BOOLEAN("zelt.log_mode", "0", PHP_INI_PERDIR, OnUpdateBool, log_mode,
                      zend_zelt_globals, zelt_globals)
PHP_INI_END()

static void zelt_init_globals(zend_zelt_globals *g) { memset(g, 0, sizeof *g); }

/* ============================================================================================
 * Settings read at module start
 * ============================================================================================ */

static const struct {
  /* Matched with strcmp, so case matters here, unlike in zelt.action. A name added to the table
     also belongs in the warning text below. */
  const char *name;
  int facility;
} zelt_facilities[] = {
    {"user", LOG_USER},     {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},
    {"authpriv", LOG_AUTHPRIV}, {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

/* A value outside the choices warns and keeps the default, so that a typing mistake is seen
 * at start-up and never turns a hook off unnoticed. */
static void zelt_read_startup_settings(void) {
  const char *include_hook = ZELT_G(include_hook) != NULL ? ZELT_G(include_hook) : "";
  if (strcmp(include_hook, "opcode") == 0) {
    /* Only ever set to 1 here; 0 is the static initial value. zelt_hooks_startup reads it to
       choose between the opcode handler and the compile hook, so it must be settled before that
       call. */
    zelt_process.include_by_opcode = 1;
  } else if (strcmp(include_hook, "compile") != 0) {
    zend_error(E_WARNING, "zelt: zelt.include_hook is \"%s\"; it takes compile or opcode; "
               "compile is used", include_hook);
  }
  const char *log = ZELT_G(log) != NULL ? ZELT_G(log) : "";
  if (strcmp(log, "syslog") == 0) {
    zelt_process.log_to_syslog = 1;
  } else if (strcmp(log, "php") != 0) {
    zend_error(E_WARNING, "zelt: zelt.log is \"%s\"; it takes php or syslog; php is used", log);
  }
  const char *facility = ZELT_G(syslog_facility) != NULL ? ZELT_G(syslog_facility) : "";
  /* Set before the search, so that an unknown name leaves LOG_USER in force. */
  zelt_process.syslog_facility = LOG_USER;
  size_t i = 0;
  for (; i < sizeof zelt_facilities / sizeof zelt_facilities[0]; ++i) {
    if (strcmp(facility, zelt_facilities[i].name) == 0) {
      zelt_process.syslog_facility = zelt_facilities[i].facility;
      break;
    }
  }
  /* The break leaves i below the table's size: "local3" stops at 7, while an unknown name runs
     through to 12, the number of entries. */
  if (i == sizeof zelt_facilities / sizeof zelt_facilities[0]) {
    zend_error(E_WARNING, "zelt: zelt.syslog_facility is \"%s\"; it takes user, daemon, auth, "
               "authpriv or local0 to local7; user is used", facility);
  }
}

/* ============================================================================================
 * Module and request life
 * ============================================================================================ */

static PHP_MINIT_FUNCTION(zelt) {
  /* The globals are zeroed before the ini entries are registered, because registration writes the
     configured values into them; the other way round they would be wiped. */
  ZEND_INIT_MODULE_GLOBALS(zelt, zelt_init_globals, NULL);
  REGISTER_INI_ENTRIES();
  zelt_read_startup_settings();
  /* The result is negative when the engine has no slot left; zelt_hooks_apply then hooks no
     internal function, while eval, include and require still work without a slot. */
  zelt_process.function_slot = zend_get_resource_handle("zelt");
  zelt_hooks_startup();
  /* This only lists the hooks and marks them pending; the first request start puts them on the
     functions. */
  zelt_set_load();
  return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(zelt) {
  /* The compile and opcode hooks come out first, since they use entries of the hook list that
     zelt_set_release frees. */
  zelt_hooks_shutdown();
  zelt_set_release();
  UNREGISTER_INI_ENTRIES();
  return SUCCESS;
}

/* The request's URI and client, for the log lines of a web request. */
static void zelt_note_request_origin(void) {
  /* Both buffers outlive the request, so without this a request that has no URI or client address
     would be logged with the previous one's. */
  zelt_request.uri[0] = '\0';
  zelt_request.client[0] = '\0';
  if (SG(request_info).request_uri != NULL) {
    zelt_copy_printable(zelt_request.uri, sizeof zelt_request.uri, SG(request_info).request_uri);
  }
}

/* The request variables come from the SAPI's server variables ($_SERVER), not the process
 * environment: under FPM that is the worker's, not the request's. */
static void zelt_capture_request_variables(void) {
  zelt_init_global_server_no_env();
  /* With auto_globals_jit on, $_SERVER is not built until something asks for it; this call makes
     the engine fill the array read below. */
  if (!zend_is_auto_global_str(ZEND_STRL("_SERVER"))) return;
  zval *server = &PG(http_globals)[TRACK_VARS_SERVER];
  if (Z_TYPE_P(server) != IS_ARRAY) return;
  zend_string *key;
  zval *value;
  char entry[1100];
  ZEND_HASH_FOREACH_STR_KEY_VAL(Z_ARRVAL_P(server), key, value) {
    /* Integer keys have no name, and non-string values such as argv or REQUEST_TIME are passed
       over. */
    if (key == NULL || Z_TYPE_P(value) != IS_STRING) continue;
    /* The filter also decides on REMOTE_ADDR and REQUEST_URI: if it gives NULL for them, client
       stays empty and uri keeps the SAPI's value. */
    if (zelt_env_filter_check(ZSTR_VAL(key), (unsigned)ZSTR_LEN(key)) == NULL) continue;
    /* Name, equals sign and value together are cut at 1099 characters, and a value containing a
       NUL byte ends there. */
    snprintf(entry, sizeof entry, "%s=%s", ZSTR_VAL(key), Z_STRVAL_P(value));
    zelt_add_value_to_global_server(entry, 1024);
    if (zend_string_equals_literal(key, "REMOTE_ADDR")) {
      zelt_copy_printable(zelt_request.client, sizeof zelt_request.client, Z_STRVAL_P(value));
    } else if (zend_string_equals_literal(key, "REQUEST_URI")) {
      /* The request line's URI, query included; the SAPI's request_uri (kept when the server
       * gives no REQUEST_URI) is the script's path under FPM. */
      zelt_copy_printable(zelt_request.uri, sizeof zelt_request.uri, Z_STRVAL_P(value));
    }
  } ZEND_HASH_FOREACH_END();
}

static PHP_RINIT_FUNCTION(zelt) {
#if defined(ZTS) && defined(COMPILE_DL_ZELT)
  /* Each thread has its own cached globals pointer, which must be set before the first ZELT_G of
     the request. */
  ZEND_TSRMLS_CACHE_UPDATE();
#endif
  zelt_request.has_verdict = 0;
  zelt_request.refused = 0;
  zelt_request.main_script[0] = '\0';
  zelt_set_refresh();
  /* Must follow the refresh: a reload frees the old hook list and leaves the new one pending, so
     hooks applied earlier would be lost. */
  if (zelt_process.hooks_pending) zelt_hooks_apply();

  /* Zero and negative settings become 0; a plain cast would turn -1 into 18446744073709551615. */
  zelt_queue_buffer_init(ZELT_G(repeat_gap) > 0 ? (uint64_t)ZELT_G(repeat_gap) : 0);
  zelt_clear_prepared_buffer();
  zelt_note_request_origin();
  zelt_capture_request_variables();
  if (!zelt_process.loaded) return SUCCESS;
  /* Only a script file: php -r code and standard input have a pseudo-name here. */
  if (SG(request_info).path_translated != NULL && SG(request_info).path_translated[0] == '/') {
    snprintf(zelt_request.main_script, sizeof zelt_request.main_script, "%s",
             SG(request_info).path_translated);
  }
  if (zelt_check_request_start()) {
    zelt_request.refused = 1;
    /* The engine runs the main script after the request start callbacks, so swapping the execute
       function here is early enough to skip it. */
    zelt_refuse_main_script();
  }
  /* A refusal still returns SUCCESS, because the engine ends the whole process when a module's
     request start fails. */
  return SUCCESS;
}

static PHP_RSHUTDOWN_FUNCTION(zelt) {
  /* zend_execute_ex is not reset between requests by the engine, so a refusal left in place would
     also skip the next request's script in this process. */
  zelt_request_hooks_end();
  zelt_set_cur_php_fname(NULL, NULL, 1);
  zelt_free_func_params_new();
  zelt_clean_global_server();
  return SUCCESS;
}

/* ============================================================================================
 * PHP functions
 * ============================================================================================ */

static void zelt_add_code(zval *array, const zelt_hook *hook) {
  /* add_assoc_string needs a terminated string, so the single character gets its own NUL. */
  char code[2] = {hook->code, '\0'};
  add_assoc_string(array, hook->name, code);
}

PHP_FUNCTION(zelt_status) {
  ZEND_PARSE_PARAMETERS_NONE();
  array_init(return_value);
  add_assoc_bool(return_value, "loaded", zelt_process.loaded);
  if (zelt_process.loaded) {
    add_assoc_string(return_value, "generation",
                     zelt_process.generation == 1 ? "combined" : "legacy");
  } else {
    add_assoc_null(return_value, "generation");
  }
  if (zelt_process.base_dir != NULL) {
    add_assoc_string(return_value, "opts_dir", zelt_process.base_dir);
  } else {
    add_assoc_string(return_value, "opts_dir", zelt_get_opts_base_dir());
  }
  if (zelt_process.error != NULL) {
    add_assoc_string(return_value, "error", zelt_process.error);
  } else {
    add_assoc_null(return_value, "error");
  }
  zval hooked, missing;
  array_init(&hooked);
  array_init(&missing);
  for (size_t i = 0; i < zelt_process.hook_count; ++i) {
    const zelt_hook *hook = &zelt_process.hooks[i];
    /* "missing" also covers names that are not in the function table and those the compiler turns
       into opcodes. */
    zelt_add_code(hook->hooked ? &hooked : &missing, hook);
  }
  /* The arrays are handed over without an added reference, so return_value owns them now and they
     must not be destroyed here. */
  add_assoc_zval(return_value, "hooked", &hooked);
  add_assoc_zval(return_value, "missing", &missing);
  /* Request start does not reset these three counters, so they run on across the requests of a
     process. */
  add_assoc_long(return_value, "calls", zelt_process.calls);
  add_assoc_long(return_value, "verdicts", zelt_process.verdicts);
  add_assoc_long(return_value, "blocked", zelt_process.blocked);
  const char *flow = zelt_queue_buffer_string();
  add_assoc_string(return_value, "flow", flow != NULL ? flow : "");
}

PHP_FUNCTION(zelt_last_verdict) {
  ZEND_PARSE_PARAMETERS_NONE();
  if (!zelt_request.has_verdict) RETURN_NULL();
  array_init(return_value);
  add_assoc_string(return_value, "function", zelt_request.function);
  add_assoc_long(return_value, "chain_id", zelt_request.chain_id);
  add_assoc_long(return_value, "recognizer", zelt_request.recognizer);
  add_assoc_long(return_value, "result", zelt_request.result);
  /* Reports what was done for that verdict, which can be "log" even where zelt.action is block. */
  add_assoc_string(return_value, "action", zelt_request.blocked ? "block" : "log");
  add_assoc_string(return_value, "script", zelt_request.script);
  add_assoc_string(return_value, "flow", zelt_request.flow);
}

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zelt_status, 0, 0, IS_ARRAY, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_zelt_last_verdict, 0, 0, IS_ARRAY, 1)
ZEND_END_ARG_INFO()

static const zend_function_entry zelt_functions[] = {
    PHP_FE(zelt_status, arginfo_zelt_status)
    PHP_FE(zelt_last_verdict, arginfo_zelt_last_verdict)
    PHP_FE_END
};

/* ============================================================================================
 * phpinfo()
 * ============================================================================================ */

static int zelt_compare_names(const void *a, const void *b) {
  /* qsort passes pointers to the array's elements, which are themselves string pointers, hence the
     extra dereference. */
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}

/* The names of one list in alphabetical order, comma-separated (emalloc). */
static char *zelt_hook_names(int hooked) {
  smart_str out = {0};
  /* The added element keeps the size above zero when no hooks are listed. The entries point to
     names owned by the hook list, so only the array is freed. */
  const char **names = safe_emalloc(zelt_process.hook_count + 1, sizeof *names, 0);
  size_t n = 0;
  for (size_t i = 0; i < zelt_process.hook_count; ++i) {
    if (zelt_process.hooks[i].hooked == hooked) names[n++] = zelt_process.hooks[i].name;
  }
  qsort(names, n, sizeof *names, zelt_compare_names);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) smart_str_appends(&out, ", ");
    smart_str_appends(&out, names[i]);
  }
  efree(names);
  smart_str_0(&out);
  /* With no matching name nothing was appended and out.s is still NULL, which gives "(none)". */
  char *text = estrdup(out.s != NULL ? ZSTR_VAL(out.s) : "(none)");
  smart_str_free(&out);
  return text;
}

static PHP_MINFO_FUNCTION(zelt) {
  php_info_print_table_start();
  php_info_print_table_header(2, "zelt protection", zelt_process.loaded ? "active" : "inactive");
  php_info_print_table_row(2, "Version", PHP_ZELT_VERSION);
  php_info_print_table_row(2, "Rule set directory",
                           zelt_process.base_dir != NULL ? zelt_process.base_dir
                                                         : zelt_get_opts_base_dir());
  php_info_print_table_row(2, "Generation",
                           !zelt_process.loaded ? "none"
                           : zelt_process.generation == 1 ? "combined" : "legacy");
  char count[32];
  snprintf(count, sizeof count, "%ld", zelt_process.rule_count);
  /* For generation 1 the count comes from rules met while walking the functions, otherwise from
     the length of the rule list; with no set loaded it is 0. */
  php_info_print_table_row(2, zelt_process.generation == 1 ? "Function rules" : "Rules", count);
  char *hooked = zelt_hook_names(1);
  char *missing = zelt_hook_names(0);
  php_info_print_table_row(2, "Hooked functions", hooked);
  php_info_print_table_row(2, "Missing functions", missing);
  efree(hooked);
  efree(missing);
  php_info_print_table_row(2, "Load error",
                           zelt_process.error != NULL ? zelt_process.error : "(none)");
  php_info_print_table_end();
  DISPLAY_INI_ENTRIES();
}

/* STANDARD_MODULE_PROPERTIES declares no module globals to the engine, which is why module start
   sets them up itself. */
zend_module_entry zelt_module_entry = {
    STANDARD_MODULE_HEADER,
    "zelt",
    zelt_functions,
    PHP_MINIT(zelt),
    PHP_MSHUTDOWN(zelt),
    PHP_RINIT(zelt),
    PHP_RSHUTDOWN(zelt),
    PHP_MINFO(zelt),
    PHP_ZELT_VERSION,
    STANDARD_MODULE_PROPERTIES,
};

#ifdef COMPILE_DL_ZELT
ZEND_GET_MODULE(zelt)
#endif
