/*
 * Function dictionary walks and prints, and small accessors used around the checks.
 *
 * The host learns which PHP functions the loaded rules hook by walking the function
 * dictionaries of whichever database is loaded: the legacy func_dict and func_dict_extra, or
 * the function rules of the combined database. The walks hand out pointers into the loaded
 * database (names, func_info bytes, rule records), valid until it is released or reloaded; they
 * must not run while a database is being loaded or released. The legacy walk and
 * zelt_is_eval_in_func_list leave lookup results in the typed maps, as every typed lookup does.
 * The printers write to standard output with printf and print nothing when the dictionaries
 * they walk are not loaded.
 */
#ifndef ZELT_WALK_H
#define ZELT_WALK_H

#include <stdint.h>

#include "zelt/chain.h"
#include "zelt/combined_check.h"
#include "zelt/database.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per hooked function; its result is ignored.
 *   legacy database:   name = the func_dict or func_dict_extra key; info = its func_info in
 *                      func_dict, NULL for a name only in func_dict_extra; in_dict = 1 for a
 *                      func_dict name, else 0; in_extra = 1 when the name is (also) in
 *                      func_dict_extra; rule = NULL.
 *   combined database: name = the rule's name, NULL when it has none; info = NULL (see
 *                      zelt_pd_database_make_info); in_dict = 1 when the rule's letter is not
 *                      0; in_extra = bit 0x1 of its function_flags; rule = the record. */
typedef int (*zelt_func_callback)(const char *name, const func_info *info, int in_dict,
                                  int in_extra, const pd_function_rule *rule);

/* Reports the header's mode rule (when present), then every function rule of the header's
 * list, in order; the request-initialisation rule is not reported. 0 when no combined database
 * is loaded (no call made), else 1. */
int zelt_pd_database_func_foreach(zelt_func_callback callback);

/* The combined walk when a combined database is loaded (1). Otherwise the legacy walk (0): every
 * func_dict key in the map's walk order, then every func_dict_extra key that is not in
 * func_dict, in its walk order; a name in both is reported once. Nothing is reported while no
 * legacy dictionary is loaded. */
int zelt_func_foreach(zelt_func_callback callback);

/* 1 when the legacy func_dict holds "eval", or when no func_dict is loaded; else 0. */
int zelt_is_eval_in_func_list(void);

/* 0 when result's recognizer is RECOGNIZER_INTERNAL, else action. */
int zelt_result_action(const chain_result *result, int action);

/* global_copy_root: the loaded legacy root, &empty_root while the combined database is in use,
 * NULL when nothing is loaded. */
db_root *zelt_get_global_data(void);

/* 1 + a * 65536 + (b & 0xFF) * 16777216: byte 0 is 1, byte 1 is 0, byte 2 is a, byte 3 the low
 * byte of b. */
uint32_t zelt_make_anyop_old(unsigned char a, int b);

/* "%c\t%s\n" for each func_dict key (its letter, the key), then for each letter_map entry whose
 * function name is not a func_dict key (the entry's letter, that name). */
void zelt_print_func_dict_letter(void);

/* "%c\t%s\n" once per distinct letter of func_dict, in walk order: the letter and the name
 * letter_map gives for it, or the first key met with that letter when it has none. */
void zelt_print_func_dict(void);

/* "%d\t%s\n" with the group_id and group_name of each rule group whose group_default is
 * non-zero, in list order; a missing name prints as "(null)". */
void zelt_print_groups_dict(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_WALK_H */
