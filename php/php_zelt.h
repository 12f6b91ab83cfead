/*
 * The zelt extension: PHP functions, eval and include checked by the rules library.
 *
 * Process-wide state lives in one struct (zelt_process); the settings in the module globals,
 * filled from the ini entries. PHP here is non-thread-safe (config.m4 refuses ZTS), so one
 * request runs at a time per process and nothing is locked.
 *
 * Life of a rule set: a load (zelt_set_load) takes the set, the exclusion list and the marks
 * directory, and lists the functions the set names with one call handle each (zelt_hook). The
 * hooks are put in place at the next request start (zelt_hooks_apply), after PHP has removed
 * the functions of disable_functions, and put back before the next load and at module end.
 */
#ifndef PHP_ZELT_H
#define PHP_ZELT_H

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "php.h"
#include "zelt/zelt.h"

#define PHP_ZELT_VERSION "1.0.0"

extern zend_module_entry zelt_module_entry;
#define phpext_zelt_ptr &zelt_module_entry

/* ---- settings (ini) --------------------------------------------------------------------- */

#define ZELT_ACTION_LOG 0
#define ZELT_ACTION_BLOCK 1

ZEND_BEGIN_MODULE_GLOBALS(zelt)
  /* System-only: a script cannot change them. */
  char *opts_dir;
  char *app_name;
  char *marks_dir;
  zend_long action;     /* ZELT_ACTION_* */
  zend_long repeat_gap;
  /* Read once, at module start. */
  char *include_hook;
  char *log;
  char *syslog_facility;
  /* Per directory (php.ini, a pool, .user.ini; never ini_set). */
  zend_long min_level;
  zend_long group_key;
  bool log_mode;
ZEND_END_MODULE_GLOBALS(zelt)

ZEND_EXTERN_MODULE_GLOBALS(zelt)
#define ZELT_G(v) ZEND_MODULE_GLOBALS_ACCESSOR(zelt, v)

/* ---- hooked names of the loaded set ----------------------------------------------------- */

typedef enum zelt_hook_kind {
  ZELT_HOOK_FUNCTION, /* an internal function: its handler is replaced */
  ZELT_HOOK_EVAL,     /* eval: seen through zend_compile_string */
  ZELT_HOOK_INCLUDE,  /* include, include_once */
  ZELT_HOOK_REQUIRE,  /* require, require_once */
} zelt_hook_kind;

typedef struct zelt_hook {
  char *name;                 /* as the set spells it (malloc) */
  const call_handle *handle;  /* valid until the set is released */
  char code;                  /* the call code, '\0' when none */
  zelt_hook_kind kind;
  int hooked;                 /* 1 while in place; 0: listed as missing */
  zend_internal_function *function; /* ZELT_HOOK_FUNCTION while hooked */
  zif_handler original;       /* the handler replaced */
} zelt_hook;

/* ---- process state ---------------------------------------------------------------------- */

typedef struct zelt_set_file_seen {
  int exists;
  ino_t ino;
  struct timespec mtim;
} zelt_set_file_seen;

typedef struct zelt_process_state {
  /* The load in force. */
  int loaded;
  int generation;          /* zelt_get_database_version() of the load */
  char *error;             /* the load error or fallback text (malloc), NULL after a clean load */
  char *base_dir;          /* the directory loaded from (malloc) */
  char *load_opts_dir;     /* the settings of the load (malloc, NULL for empty) */
  char *load_app_name;
  char *load_marks_dir;
  char *library_marks_dir; /* what the library keeps a pointer to: NULL for none */
  long rule_count;         /* legacy: rules of the rule list; combined: function rules */
  zelt_set_file_seen set_file;
  int load_attempted;      /* a load ran at least once */
  time_t failed_at;        /* the time of the last failed load, 0 after a success */
  int failure_warned;      /* the warning of the current streak of failures was given */

  zelt_hook *hooks;
  size_t hook_count;
  int hooks_pending;       /* the hooks of the load are not applied yet */
  int function_slot;       /* zend_internal_function.reserved index; -1 none */
  zelt_hook *eval_hook, *include_hook, *require_hook;

  /* Read at module start. */
  int include_by_opcode;   /* zelt.include_hook=opcode */
  int log_to_syslog;       /* zelt.log=syslog */
  int syslog_facility;

  /* Counted since module start. */
  zend_long calls, verdicts, blocked;
} zelt_process_state;

extern zelt_process_state zelt_process;

/* The request in progress. */
typedef struct zelt_request_state {
  int has_verdict;
  char function[128];
  int32_t chain_id, recognizer, result;
  int blocked;
  char script[ZELT_PATH_BUFFER_SIZE];
  char flow[1032];
  char main_script[ZELT_PATH_BUFFER_SIZE]; /* the current script of the request start check */
  char uri[1032];
  char client[256];
  int refused;             /* the request start check blocked the main script */
} zelt_request_state;

extern zelt_request_state zelt_request;

/* ---- zelt_set.c: loading ---------------------------------------------------------------- */

/* Loads the set the settings in force name, replacing the one loaded before (hooks put back
 * first). Warns once per streak of failures; warns on a load with a fault (a fallback). */
void zelt_set_load(void);
/* At request start: loads again when the load settings differ from the load's, when a newer
 * set is installed, or (at most once a second) after a failed load. */
void zelt_set_refresh(void);
/* Releases the set, the hook list and every library resource. */
void zelt_set_release(void);

/* ---- zelt_hooks.c: hooks ---------------------------------------------------------------- */

void zelt_hooks_startup(void);  /* compile and opcode hooks, at module start */
void zelt_hooks_shutdown(void); /* puts them back */
void zelt_hooks_apply(void);    /* the function hooks of the load, at a request start */
void zelt_hooks_remove(void);   /* puts every replaced handler back */
void zelt_refuse_main_script(void);  /* top-level code of this request is not run */
void zelt_request_hooks_end(void);

/* ---- zelt_verdict.c: checks and their log ----------------------------------------------- */

/* One hooked call: returns 1 when the call must not be made. Only args[0 .. count-1] and
 * lengths[0 .. count-1] are read (the attribute tells the compiler so). */
int zelt_check_hooked_call(const zelt_hook *hook, const char *const *args,
                           const uint64_t *lengths, int count)
    __attribute__((access(read_only, 2, 4), access(read_only, 3, 4)));
/* The request start check on the main script; returns 1 when the script must not run. */
int zelt_check_request_start(void);
/* Copies up to size - 1 bytes of text, each control byte written as '?'. */
void zelt_copy_printable(char *out, size_t size, const char *text);

#endif /* PHP_ZELT_H */
