/*
 * Rule database: the combined (second-generation) database file.
 *
 * The combined database is one read-only file mapped whole and used in place: precompiled
 * multi-pattern scanners, compiled confirmation patterns and the records of every hooked
 * function, linked by byte offsets from the start of the file. These calls choose, validate,
 * map and release it; the checks read the mapping.
 *
 * All state is process-wide static storage without a lock; loading and release must not run
 * while a check is in progress. Nothing here prints anything.
 */
#ifndef ZELT_COMBINED_H
#define ZELT_COMBINED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the candidate file paths: each argument that is not NULL replaces its entry (first:
 * the versioned file, second: the unversioned one); NULL leaves that entry unchanged. The
 * pointers are stored, not copied, and must stay valid until they are replaced again. Until an
 * entry is replaced, it is "sigs/PA_RULES_VERSION/.rules.v2" (first) or ".rules.v2" (second)
 * in the installed base directory in use at the time of the load (zelt_set_opts_base_dir). */
void zelt_pd_set_v2_database_paths(const char *first, const char *second);

/* Chooses the newer candidate (whole seconds; equal times or only the first present take the
 * first), records it as the current database path, checks the processor, releases the
 * database loaded before, maps the file and checks its header, then prepares the one scanner
 * scratch for every scanner of the file. Returns 1 when a combined database is loaded
 * afterwards, 0 when not. A damaged file is refused (0) or, when only a scanner is unusable,
 * loaded without scratch, so that no scan runs. */
int zelt_pd_database_init(void);

/* Releases the scratch, the mapping and the descriptor; afterwards no combined database is
 * loaded. Harmless when nothing is loaded. */
void zelt_pd_database_deinit(void);

/* The loaded combined database's signature (sign-extended); otherwise the legacy root's db_sig
 * when a legacy global copy is loaded; otherwise 0. */
int64_t zelt_get_current_db_sig(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_COMBINED_H */
