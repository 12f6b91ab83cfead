/*
 * Per-process settings of the detection engine and the name of the running PHP script.
 *
 * All state is process-wide static storage without a lock; one thread uses it at a time.
 * Texts handed out (the script name, the database path, configuration values) stay owned by
 * this module and are valid until the next call that changes them.
 */
#ifndef ZELT_SETTINGS_H
#define ZELT_SETTINGS_H

#include <stdint.h>

#include "zelt/containers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- installed file locations ----------------------------------------------------------- */

/* Every installed file the library reads (the exclusion list "pd-combined-compiled", the
 * database files, the lock file, the whitelists, the per-script rules) is located relative to
 * one base directory, "/usr/share/zelt-php-opts/" unless changed here. The library never reads
 * the environment to choose it.
 *
 * zelt_set_opts_base_dir: dir becomes the base directory (copied; a '/' is put between it and
 * a relative name unless it ends with one). NULL restores the default. Returns 0, or -1 when dir
 * is empty or longer than 4095 characters, in which case the base directory is unchanged.
 * Paths are built when a file is opened, so a change takes effect at the next load. */
int zelt_set_opts_base_dir(const char *dir);

/* The base directory in use, never NULL. */
const char *zelt_get_opts_base_dir(void);

/* ---- current script --------------------------------------------------------------------- */

/* Makes name the current script. The name is corrected (zelt_extract_correct_php_script_name,
 * after being cut to 4095 characters) and its whitelist list is looked up in map or, when map
 * is NULL, in the rules whitelist of the loaded database. NULL clears the current script. A
 * name beginning with '[' clears it only when force is non-zero; with force 0 a name equal to
 * the current (corrected) name changes nothing. The name pointer itself is remembered, not
 * copied, as the script's source. */
void zelt_set_cur_php_fname(const char *name, typed_map *map, int force);

/* The corrected name of the current script; never NULL, empty when none is set. */
const char *zelt_get_cur_php_fname(void);

/* Drops the current name (empty, length 0, no source); its whitelist list stays selected. */
void zelt_free_cur_php_fname(void);

/* Corrects a script name reported for running code, in place: cuts it at the first ':', then
 * cuts a trailing "(line)" group: "/var/www/a.php(12) : code" becomes "/var/www/a.php". A name
 * without ':' is left as it is. */
void zelt_extract_correct_php_script_name(char *name);

/* ---- exclusion list --------------------------------------------------------------------- */

/* Non-zero (the default) lets the exclusion check run. */
void zelt_set_exclude_list_opt(int enabled);

/* Records base ("/" for NULL) and reads the exclusion-list file, "pd-combined-compiled" in the
 * installed base directory above (whatever base is), whole into memory when its modification
 * time is later than that of the copy loaded last. A missing or empty file changes nothing; a file that cannot be read leaves no
 * copy, and is tried again only once its modification time moves on. */
void zelt_load_exclude_list(const char *base);

/* Frees the loaded copy. A later load reads the file again only once it has changed. */
void zelt_free_exclude_list(void);

/* ---- malware (marks) directory ---------------------------------------------------------- */

/* Remembers path (not copied) and keeps the directory open for the danger-mark test, closing
 * the one opened before. NULL, an empty path or a directory that cannot be opened leaves no
 * directory open. */
void zelt_set_malware_directory_config(const char *path);

/* ---- test flag and database path -------------------------------------------------------- */

/* Turns the test-environment flag off. */
void zelt_check_test_enabled(void);

/* The test-environment flag. */
int zelt_is_test_env_enabled(void);

/* Path of the database file chosen by the last load; empty before any load. */
const char *zelt_get_current_db_path(void);

/* ---- internal configuration ------------------------------------------------------------- */

/* Reads key=value lines of the file at path into a new map, releasing the one read before. Key
 * and value are trimmed of white space; a later line for a key replaces the earlier value;
 * lines without '=' are skipped. A missing file leaves an empty map. */
void zelt_read_internal_config(const char *path);

/* The value stored for key, or NULL. */
const char *zelt_get_config_key(const char *key);

/* Releases the configuration map. */
void zelt_free_internal_config(void);

/* ---- environment ------------------------------------------------------------------------ */

/* A new heap copy of the variable name when it is set, not empty and made only of letters,
 * digits, '-' and '_'; otherwise a new copy of default_value when that is neither NULL nor
 * empty; otherwise NULL (also for a NULL or empty name and when memory runs out). The caller
 * frees the result. */
char *zelt_getenv(const char *name, const char *default_value);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_SETTINGS_H */
