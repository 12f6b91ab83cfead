/*
 * Function info and the parameter check of the legacy database.
 *
 * The function info of a hooked PHP function is three bytes held by the caller: its call-code
 * letter, a marker character, and '0' plus the FUNC_CHECK_* flags (zelt/database.h) of the
 * parameter checks that apply to it. The parameter check runs those checks on the values of the
 * parameter store (zelt/params.h) and marks a detection by upper-casing the letter in place.
 *
 * While the combined database is in use, or nothing is loaded, no legacy dictionary, pattern
 * or domain map is present: nothing is hooked here and nothing is detected. Nothing allocates.
 */
#ifndef ZELT_FUNCINFO_H
#define ZELT_FUNCINFO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Looks name up in the loaded func_dict (a typed lookup: the map's lookup_result is written).
 * Found: copies the three func_info bytes into out and returns out. Otherwise, also for a NULL
 * name or when no legacy dictionary is loaded: NULL, out untouched. */
char *zelt_is_function_hooked(const char *name, char out[3]);

/* The parameter-check flags of a function info: info[2] as a signed byte minus '0'. 0 for a
 * NULL info. */
int zelt_get_params_flags(const char *info);

/* Runs the checks selected by flags (normally zelt_get_params_flags (info)) on the parameters
 * of the store, stopping at the first detection, which upper-cases info[0] (toupper):
 *   FUNC_CHECK_PATTERNS: each parameter longer than 1 byte, in order, is tried against the
 *     database's parameter patterns in list order (anchored match); a match of a pattern whose
 *     rce_mark is 1 also turns the calling thread's RCE-logger mode on;
 *   FUNC_CHECK_DOMAINS (only when the patterns found nothing): the domain of each parameter
 *     longer than 4 bytes, in order, is looked up in the database's domain map.
 * Nothing found leaves info unchanged. ignored is not read; a NULL info is left alone. */
void zelt_param_check(char *info, void *ignored, int flags);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_FUNCINFO_H */
