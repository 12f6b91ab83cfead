/*
 * Debug log: an append-only text file per process, written only on request.
 *
 * The file is named by the caller's prefix, a dot and the process identifier ("%s.%d", cut to
 * 4095 characters). Every write opens it for appending (creating it), writes one piece and
 * closes it again, so a line may be assembled from several writes; nothing is kept open or
 * buffered between calls. A file that cannot be opened makes a write a silent no-op. Meant for
 * diagnosis: every piece costs an open and a close.
 */
#ifndef ZELT_DEBUGLOG_H
#define ZELT_DEBUGLOG_H

#include "zelt/params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decorations of zelt_write_debug_log. */
#define ZELT_LOG_PLAIN 0      /* the message alone */
#define ZELT_LOG_STAMPED 1    /* "[seconds.milliseconds] message\n" */
#define ZELT_LOG_STAMP_OPEN 2 /* "[seconds.milliseconds] message", no line end */
/* any other mode: the message and "\n" */

/* Formats the message (vsnprintf, cut to 15999 characters) and appends it to the process's log
 * file with the decoration mode selects. The stamp is the wall clock's seconds, a dot and its
 * milliseconds as a plain number (5 ms prints ".5"). Always 0; a NULL prefix or format writes
 * nothing. */
int zelt_write_debug_log(const char *path_prefix, int mode, const char *format, ...);

/* One log line: a stamp, "FUNC PARAMS <function_name>:" and each value of list followed by a
 * comma. Nothing for a NULL list or prefix. */
void zelt_print_params(param_list *list, const char *function_name, const char *path_prefix);

/* The same line for the values of the parameter store; nothing while the store is empty or for a
 * NULL prefix. */
void zelt_print_params_new(const char *function_name, const char *path_prefix);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_DEBUGLOG_H */
