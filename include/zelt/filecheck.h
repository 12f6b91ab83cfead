/*
 * File checks: small questions the host asks about files and verdicts.
 *
 * Each answer is computed from process-wide state owned elsewhere (the loaded database, the
 * rules whitelist, the current script and marks directory of zelt/settings.h, the parameter
 * store of zelt/params.h); none of these functions keeps state or reports an error. A missing
 * input gives the answer stated for it.
 */
#ifndef ZELT_FILECHECK_H
#define ZELT_FILECHECK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* zelt_check_fp_inner (zelt/engine.h) on the global false-positive table of the loaded legacy
 * database, arguments passed on unchanged; 0 when no legacy database is loaded. */
int zelt_check_fp(const char *text, int length, int fallback);

/* 1 when path, a file included at request initialisation, carries a danger mark (path taken as
 * both the file and the script name); 0 when it does not, when no marks directory is
 * configured, when path is NULL, or when path contains "index.php" anywhere. */
int zelt_precheck_params_for_inclusion_rinit(const char *path);

/* 1 when rule identifier id is whitelisted for the current script or globally, else 0. */
int zelt_is_file_white_listed(uint32_t id);

/* 1 when the file at path is empty, missing or cannot be examined; 0 when it holds data. path is
 * resolved (links followed) against the directory of the current script, the script name cut
 * at its last '/' (an empty base when it has none, or when the script sits in "/"); a path that
 * does not resolve is examined as given. NULL or an empty path gives 1. */
int zelt_check_null_file_size(const char *path);

/* 1 when a verdict of the common recognizer (4) with a chain identifier from 80000 to 119999
 * was given for a read-only open: function_name "file_get_contents", or "fopen" whose mode
 * (parameter 1 of the store) is "r" or "R" alone or followed by one character other than '+'.
 * 0 otherwise. ignored is not read. */
int zelt_check_open_read(const char *function_name, void *ignored, int recognizer, int chain_id);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_FILECHECK_H */
