/*
 * Capture of request variables from the process environment.
 *
 * The global server list is one process-wide param_list (zelt/params.h) of environment entries
 * "NAME=value" whose names are among 21 fixed request variable names (HTTP_HOST, SERVER_NAME,
 * REQUEST_URI, QUERY_STRING, ... compared exactly, case-sensitive). Each node holds a heap copy
 * of at most 1024 characters of one entry; positions count from 1 in environment order; the
 * nodes' name field is never set. The list owns its nodes; every fill empties it first. The
 * list's failed flag, set when an append runs out of memory, is never cleared here.
 *
 * Nothing is locked: one thread uses the list at a time.
 */
#ifndef ZELT_ENV_H
#define ZELT_ENV_H

#include "zelt/params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the global server list and fills it with the captured entries of the environment
 * array (environ), in order. A process without an environment array (environ NULL) reads
 * "/proc/self/environ" instead; when that cannot be opened, or memory runs out while reading
 * it, the list stays empty. */
void zelt_init_global_server(void);

/* Empties the global server list, for a caller that fills it itself. */
void zelt_init_global_server_no_env(void);

/* Empties the global server list: frees every node and its texts. */
void zelt_clean_global_server(void);

/* Appends a copy of the first min(strlen(text), limit) characters of text (NULL is the empty
 * text); limit is capped at 1024 and recorded in the node. When memory runs out nothing is
 * appended and the list's failed flag is set. */
void zelt_add_value_to_global_server(const char *text, int limit);

/* The global server list; never NULL. */
param_list *zelt_get_global_server(void);

/* The table's text of the captured name equal to the first length bytes of name (which need
 * not be terminated), or NULL when they are no captured name. */
const char *zelt_env_filter_check(const char *name, unsigned length);

/* 1 when the name of an environment entry "NAME=value" (the characters before its first '=',
 * the whole text without one, at most length characters) is a captured name, else 0. */
int zelt_need_save_env_variable(const char *entry, int length);

/* CRC-8 of the bytes of text up to its NUL: polynomial 0x31, initial value 0xFF, most
 * significant bit first, no reflection, no final XOR. The result is 0 to 255; "" gives 0xFF.
 * A NULL text gives 0xFF as the empty text does. */
unsigned int zelt_env_gencrc(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_ENV_H */
