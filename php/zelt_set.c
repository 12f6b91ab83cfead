/*
 * Loading the rule set, finding out when to load it again, and the list of names it hooks.
 *
 * A load is in force until the next one. It is made again at a request start when:
 *   - a load setting in force (zelt.opts_dir, zelt.app_name, zelt.marks_dir) differs from the
 *     load's: FPM applies a pool's php_admin_value lines in the worker, after module start;
 *   - the set file (".zelt-set" in the base directory, written by the last rename of an
 *     install) is not the one seen at the load: one stat per request;
 *   - the last load failed, at most once a second (and at once when a set is installed).
 * The set file is looked at just before a load, so an install racing the load costs one extra
 * load, never a missed one.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "php.h"
#include "php_zelt.h"

/* The set file's name in the base directory. */
#define ZELT_SET_FILE ".zelt-set"

/* ============================================================================================
 * Small helpers
 * ============================================================================================ */

/* NULL for NULL or the empty text, else a malloc copy (NULL when memory runs out). */
static char *zelt_setting_copy(const char *value) {
  if (value == NULL || value[0] == '\0') return NULL;
  return strdup(value);
}

/* Equal settings: NULL and the empty text are one value. */
static int zelt_setting_equal(const char *a, const char *b) {
  if (a == NULL) a = "";
  if (b == NULL) b = "";
  return strcmp(a, b) == 0;
}

static void zelt_replace_text(char **slot, char *value) {
  free(*slot);
  *slot = value;
}

static zelt_set_file_seen zelt_look_at_set_file(const char *base) {
  zelt_set_file_seen seen = {0};
  char path[ZELT_PATH_BUFFER_SIZE + sizeof ZELT_SET_FILE + 1];
  const size_t n = strlen(base);
  snprintf(path, sizeof path, "%s%s%s", base, n > 0 && base[n - 1] == '/' ? "" : "/",
           ZELT_SET_FILE);
  struct stat st;
  if (stat(path, &st) == 0) {
    seen.exists = 1;
    seen.ino = st.st_ino;
    seen.mtim = st.st_mtim;
  }
  return seen;
}

static int zelt_set_file_changed(const zelt_set_file_seen *a, const zelt_set_file_seen *b) {
  if (a->exists != b->exists) return 1;
  if (!a->exists) return 0;
  return a->ino != b->ino || a->mtim.tv_sec != b->mtim.tv_sec ||
         a->mtim.tv_nsec != b->mtim.tv_nsec;
}

/* ============================================================================================
 * The hook list
 * ============================================================================================ */

static void zelt_free_hook_list(void) {
  for (size_t i = 0; i < zelt_process.hook_count; ++i) free(zelt_process.hooks[i].name);
  free(zelt_process.hooks);
  zelt_process.hooks = NULL;
  zelt_process.hook_count = 0;
  zelt_process.hooks_pending = 0;
  zelt_process.eval_hook = zelt_process.include_hook = zelt_process.require_hook = NULL;
}

/* Names reported by the walk of the loaded set; a name given twice is listed once. */
static size_t zelt_walk_capacity;
static int zelt_walk_failed;

static int zelt_collect_name(const char *name, const func_info *info, int in_dict, int in_extra,
                             const pd_function_rule *rule) {
  (void)info;
  (void)in_dict;
  (void)in_extra;
  if (rule != NULL) ++zelt_process.rule_count;
  if (name == NULL || name[0] == '\0' || zelt_walk_failed) return 0;
  for (size_t i = 0; i < zelt_process.hook_count; ++i) {
    if (strcmp(zelt_process.hooks[i].name, name) == 0) return 0;
  }
  if (zelt_process.hook_count == zelt_walk_capacity) {
    const size_t capacity = zelt_walk_capacity == 0 ? 32 : zelt_walk_capacity * 2;
    zelt_hook *grown = realloc(zelt_process.hooks, capacity * sizeof *grown);
    if (grown == NULL) {
      zelt_walk_failed = 1;
      return 0;
    }
    zelt_process.hooks = grown;
    zelt_walk_capacity = capacity;
  }
  zelt_hook *hook = &zelt_process.hooks[zelt_process.hook_count];
  memset(hook, 0, sizeof *hook);
  hook->name = strdup(name);
  if (hook->name == NULL) {
    zelt_walk_failed = 1;
    return 0;
  }
  hook->handle = zelt_call_handle(name);
  hook->code = (char)zelt_call_handle_code(hook->handle);
  if (strcmp(name, "eval") == 0) {
    hook->kind = ZELT_HOOK_EVAL;
  } else if (strcmp(name, "include") == 0) {
    hook->kind = ZELT_HOOK_INCLUDE;
  } else if (strcmp(name, "require") == 0) {
    hook->kind = ZELT_HOOK_REQUIRE;
  } else {
    hook->kind = ZELT_HOOK_FUNCTION;
  }
  ++zelt_process.hook_count;
  return 0;
}

static long zelt_count_legacy_rules(void) {
  const db_root *root = zelt_get_global_data();
  long n = 0;
  if (root == NULL) return 0;
  for (const chain_rule *rule = root->rule_list; rule != NULL; rule = rule->next) ++n;
  return n;
}

/* The names of the loaded set with a handle each; applied at the next request start. */
static void zelt_derive_hook_list(void) {
  zelt_walk_capacity = 0;
  zelt_walk_failed = 0;
  zelt_process.rule_count = 0;
  zelt_func_foreach(zelt_collect_name);
  if (zelt_process.generation != 1) zelt_process.rule_count = zelt_count_legacy_rules();
  if (zelt_walk_failed) {
    zend_error(E_WARNING, "zelt: out of memory listing the hooked functions; some are not "
               "hooked");
  }
  zelt_process.hooks_pending = 1;
}

/* ============================================================================================
 * Loading
 * ============================================================================================ */

static void zelt_warn_load(void) {
  if (!zelt_process.loaded) {
    if (zelt_process.failure_warned) return;
    zelt_process.failure_warned = 1;
    zend_error(E_WARNING, "zelt: no rule set loaded from %s: %s; scripts run unprotected",
               zelt_process.base_dir != NULL ? zelt_process.base_dir : "(none)",
               zelt_process.error != NULL ? zelt_process.error : "unknown error");
    return;
  }
  zelt_process.failure_warned = 0;
  if (zelt_process.error != NULL) {
    zend_error(E_WARNING, "zelt: rule set of %s loaded with a fault: %s",
               zelt_process.base_dir, zelt_process.error);
  }
}

static const char *zelt_copy_result_text(int result) {
  switch (result) {
    case ZELT_COPY_NOT_LOADED: return "no database file could be loaded";
    case ZELT_COPY_NO_ROOT: return "the database has no root record";
    case ZELT_COPY_NO_LOCK_FILE: return "the lock file cannot be opened";
    case ZELT_COPY_LOCK_FAILED: return "the lock cannot be taken";
    default: return "the database could not be loaded";
  }
}

void zelt_set_load(void) {
  zelt_hooks_remove();
  zelt_free_hook_list();
  zelt_process.load_attempted = 1;
  zelt_replace_text(&zelt_process.load_opts_dir, zelt_setting_copy(ZELT_G(opts_dir)));
  zelt_replace_text(&zelt_process.load_app_name, zelt_setting_copy(ZELT_G(app_name)));
  zelt_replace_text(&zelt_process.error, NULL);

  int result = ZELT_COPY_NOT_LOADED;
  const char *fault = NULL;
  /* A relative directory would be taken from whatever the working directory is (under FPM,
   * not the site's): refused, as a marks directory is. */
  if (zelt_process.load_opts_dir != NULL && zelt_process.load_opts_dir[0] != '/') {
    zelt_set_opts_base_dir(NULL);
    fault = "zelt.opts_dir is not an absolute path";
  } else if (zelt_set_opts_base_dir(zelt_process.load_opts_dir) != 0) {
    zelt_set_opts_base_dir(NULL);
    fault = "zelt.opts_dir is longer than 4095 characters";
  }
  zelt_replace_text(&zelt_process.base_dir, strdup(fault != NULL ? zelt_process.load_opts_dir
                                                                  : zelt_get_opts_base_dir()));
  if (fault == NULL) {
    zelt_process.set_file = zelt_look_at_set_file(zelt_get_opts_base_dir());
    copy_request request = {NULL, zelt_process.load_app_name};
    result = zelt_make_global_copy(&request);
    fault = zelt_last_load_error();
    if (result != ZELT_COPY_LOADED && fault == NULL) fault = zelt_copy_result_text(result);
    zelt_load_exclude_list(zelt_get_opts_base_dir());
  } else {
    zelt_free_global_copy();
  }
  /* The library keeps the pointer: the old text is freed once the new one is in place. */
  char *marks_setting = zelt_setting_copy(ZELT_G(marks_dir));
  char *marks = NULL;
  if (marks_setting != NULL && marks_setting[0] != '/') {
    zend_error(E_WARNING, "zelt: zelt.marks_dir \"%s\" is not an absolute path; no danger "
               "marks are tested", marks_setting);
  } else if (marks_setting != NULL) {
    marks = strdup(marks_setting);
  }
  zelt_set_malware_directory_config(marks);
  zelt_replace_text(&zelt_process.library_marks_dir, marks);
  zelt_replace_text(&zelt_process.load_marks_dir, marks_setting);

  zelt_process.loaded = result == ZELT_COPY_LOADED;
  zelt_process.generation = zelt_process.loaded ? zelt_get_database_version() : 0;
  if (fault != NULL) zelt_replace_text(&zelt_process.error, strdup(fault));
  if (zelt_process.loaded) {
    zelt_process.failed_at = 0;
    zelt_derive_hook_list();
  } else {
    zelt_process.failed_at = time(NULL);
    zelt_process.rule_count = 0;
  }
  zelt_warn_load();
}

void zelt_set_refresh(void) {
  const int settings_changed = !zelt_setting_equal(ZELT_G(opts_dir), zelt_process.load_opts_dir) ||
                               !zelt_setting_equal(ZELT_G(app_name), zelt_process.load_app_name) ||
                               !zelt_setting_equal(ZELT_G(marks_dir), zelt_process.load_marks_dir);
  if (settings_changed || !zelt_process.load_attempted) {
    zelt_set_load();
    return;
  }
  const zelt_set_file_seen seen = zelt_look_at_set_file(zelt_process.base_dir);
  if (zelt_set_file_changed(&seen, &zelt_process.set_file) ||
      (!zelt_process.loaded && time(NULL) != zelt_process.failed_at)) {
    zelt_set_load();
  }
}

void zelt_set_release(void) {
  zelt_hooks_remove();
  zelt_free_hook_list();
  zelt_free_func_params_new();
  zelt_set_cur_php_fname(NULL, NULL, 1);
  zelt_free_global_copy();
  zelt_free_exclude_list();
  zelt_set_malware_directory_config(NULL);
  zelt_clean_global_server();
  zelt_set_opts_base_dir(NULL);
  zelt_process.loaded = 0;
  zelt_replace_text(&zelt_process.error, NULL);
  zelt_replace_text(&zelt_process.base_dir, NULL);
  zelt_replace_text(&zelt_process.load_opts_dir, NULL);
  zelt_replace_text(&zelt_process.load_app_name, NULL);
  zelt_replace_text(&zelt_process.load_marks_dir, NULL);
  zelt_replace_text(&zelt_process.library_marks_dir, NULL);
}
