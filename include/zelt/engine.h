/*
 * Detection engine.
 *
 * Every check reads process-wide state owned elsewhere: the current script name (settings.h),
 * the parameters of the hooked call (params.h) and the loaded database (database.h). The checks
 * report no errors: a missing input makes a test fail quietly (0). None of them allocates; each
 * works in fixed stack buffers (4096-byte paths, 30-int PCRE output vectors).
 */
#ifndef ZELT_ENGINE_H
#define ZELT_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "zelt/containers.h"
#include "zelt/database.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- targets and false positives -------------------------------------------------------- */

/* 1 when path, resolved against the current script's directory (used as given when it does
 * not resolve), or the directory holding it (one level only) ends with an entry of set; else 0,
 * also for a NULL path or set. */
int zelt_target_detection_by_map_reverse(const char *path, const rev_ordered_set *set);

/* 1 when a parameter of the hooked call longer than 4 bytes is a target of the loaded
 * database's target_set (zelt_target_detection_by_map_reverse); 0 when none is, or when no
 * legacy database is loaded. */
int zelt_target_fpa_postivie_detection_by_map_reverse(void);

/* 1 when subject is a known false positive for the current script in table, else 0.
 * The entries of the key that ends the script's path are tried in order: a regular-expression
 * entry matches when its pattern matches anchored at the subject's start; an entry whose
 * value_class begins with 'A' matches only an empty (non-NULL) subject. When no key ends the
 * script's path (or its list is empty) and fallback is non-zero, the regular-expression entries
 * of the key "***" are tried instead. A NULL table or subject gives 0. */
int zelt_check_fp_inner(const char *subject, int subject_length, int fallback,
                        const fp_table *table);

/* ---- parameter heuristics ------------------------------------------------------------- */

/* 1 when the exclusion switch is on, an exclusion pattern is loaded and some non-empty
 * parameter, resolved against the current script's directory (used as given when it does not
 * resolve), matches it; else 0. */
int zelt_check_exclude_list(void);

/* 1 when function_name (compared whole, case-sensitive) is "mail", or is "fsockopen",
 * "pfsockopen", "stream_socket_client" or "socket_connect" and the port taken from its
 * parameters is 25, 587 or 465; else 0. */
int zelt_check_mail_heuristic(const char *function_name);

/* 1 when condition holds for parameter index, or when it is no condition (NULL, or a
 * match_kind other than 1 and 2); 0 when it does not hold or there is no such parameter.
 * Kind 1: the parameter starts with the text_len bytes of text. Kind 2: pattern matches. */
int zelt_precheck_param_fop(const match_slot *condition, int index);

/* The host part of a URL into destination (256 bytes): after "://" when present, without a
 * leading "www.", up to the first ':' or '/', at most 255 characters and a NUL. Sources of up to
 * 3 characters, and rests of up to 3 after the scheme, are copied unchanged. A NULL source gives
 * the empty text; a NULL destination is left alone. */
void zelt_extract_domain_name(const char *source, char *destination);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_ENGINE_H */
