/*
 * Rule database: loading and releasing the global copy.
 *
 * zelt_make_global_copy puts a rules database in memory and sets the global copy state of
 * zelt/database.h; zelt_free_global_copy takes it away again. The combined database
 * (zelt/combined.h) is preferred whenever it loads; otherwise the newer of the two legacy
 * ".rules" files is taken, in its mapped form ".rulesdump" when that is not older (whole
 * seconds), else restored from the arena dump under a shared record lock on ".zelt-lock". The
 * files are looked for in the installed base directory (zelt_set_opts_base_dir):
 *
 *   sigs/PA_RULES_VERSION/.rules, sigs/PA_RULES_VERSION/.rulesdump   candidate A
 *   .rules, .rulesdump                                               candidate B
 *   .zelt-lock                                                       lock file
 *   rules_whitelist, applications/<name>_rules_whitelist             rules whitelists
 *
 * Loading also reads the rules whitelist of the application into the root, converts every
 * stored regular expression to the host byte order and loads the per-script rule index. All
 * state is process-wide and unlocked; loading and release run before and after all checks.
 */
#ifndef ZELT_LOADER_H
#define ZELT_LOADER_H

#ifdef __cplusplus
extern "C" {
#endif

/* The optional argument of zelt_make_global_copy. */
typedef struct copy_request {
  /* An arena dump file to load instead of choosing one; NULL to choose. The combined database
   * is then not tried and the current database path is left as it is. */
  const char *dump_path;
  /* The application whose rules whitelist is loaded, "applications/<app_name>_rules_whitelist";
   * NULL, or a name whose first two characters are "-1", selects "rules_whitelist". */
  const char *app_name;
} copy_request;

/* Results of zelt_make_global_copy. */
#define ZELT_COPY_LOADED 0         /* a database is loaded (combined or legacy) */
#define ZELT_COPY_NO_LOCK_FILE 1   /* explicit dump path: the lock file cannot be opened */
#define ZELT_COPY_NOT_LOADED 2     /* no database file, a damaged one, or no lock in selection */
#define ZELT_COPY_NO_ROOT 3        /* the arena has no pointer table, or no root in slot 0 */
#define ZELT_COPY_LOCK_FAILED 4    /* explicit dump path: the shared lock cannot be taken */

/* Loads the rules database; request may be NULL. Returns one of ZELT_COPY_*. The results 2 and
 * 3 leave nothing loaded; 1 and 4 leave the state as it was. A database loaded before is
 * released once the new one is about to be set up. Waits while another process holds a write
 * lock on the lock file and a ".rules" file is to be read. Prints nothing. */
int zelt_make_global_copy(copy_request *request);

/* Releases the global copy: the root's rules whitelist, the arena, the per-script rules and
 * their index, and the combined database. The database version and the current database path
 * stay. Harmless when nothing is loaded. */
void zelt_free_global_copy(void);

/* The database version: 0 while the legacy database (or none) is in use, 1 while the combined
 * database is. Loading sets it; these set and read it directly. */
void zelt_set_database_version(int version);
int zelt_get_database_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_LOADER_H */
