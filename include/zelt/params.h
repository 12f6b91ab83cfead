/*
 * Parameters of the hooked PHP call, in two forms.
 *
 * The parameter store is one process-wide set of ten fixed slots. Slot i is 1035 bytes: the
 * 8-byte prefix "PHPFP_A=" ... "PHPFP_J=" (set at start, never changed) followed by the value
 * area, so the slot read from its first byte is a ready NAME=value text. A value is kept whole
 * up to 1024 bytes; each slot also records the length its caller gave. The store allocates
 * nothing and is not locked: it serves one hooked call at a time.
 *
 * A parameter list is a caller-owned chain of heap copies, appended at the tail and released
 * as a whole with zelt_free_func_params. Zero the list before first use.
 */
#ifndef ZELT_PARAMS_H
#define ZELT_PARAMS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- parameter store -------------------------------------------------------------------- */

#define ZELT_PARAM_SLOTS 10
#define ZELT_PARAM_SLOT_SIZE 1035
#define ZELT_PARAM_PREFIX_SIZE 8
#define ZELT_PARAM_VALUE_AREA 1027
#define ZELT_PARAM_MAX_VALUE 1024

/* Stores value as the next parameter; 0 stored, -1 when ten values are already stored.
 * A length up to 1024 is recorded as given (a value with an inner NUL keeps its length and the
 * slot is NUL-filled behind it); a longer value keeps its first 1024 bytes and records 1023.
 * At most min(length, 1024) bytes of value are read. NULL is stored as the empty value with
 * length 0. The three names are one operation. */
int zelt_add_func_param_new(const char *value, uint64_t length);
int zelt_add_func_param_value_new(const char *value, uint64_t length);
int zelt_add_func_param_value_add_new(const char *value, uint64_t length);

/* Empties the store (count 0); slot contents and lengths stay, hidden by the count. */
void zelt_free_func_params_new(void);

/* Number of stored parameters, 0 to 10. */
int zelt_get_params_new_numb(void);

/* Iteration: for 0 <= *cursor < count, sets *length to the recorded length, returns the value
 * of slot *cursor and advances *cursor. Otherwise *cursor = -1, *length = 0 and NULL, so a
 * finished iteration keeps returning NULL. */
const char *zelt_get_params_new(int *cursor, int *length);

/* The same test and results as zelt_get_params_new, without moving *index. */
const char *zelt_get_params_index_new(int *index, int *length);

/* Slot i from its first byte ("PHPFP_x=" and the value) for 0 <= i < count, else NULL. */
const char *zelt_get_params_new_raw(int i);

/* ---- parameter lists -------------------------------------------------------------------- */

typedef struct param_node param_node;

struct param_node {
  char *value;      /* heap copy, NUL-terminated */
  char *name;       /* heap copy, or NULL */
  int32_t position; /* 1 for the first node, then one more than the node before */
  param_node *next; /* NULL at the end */
  int32_t limit;    /* the length limit of the copy, after the cap of 1024 */
};

typedef struct param_list {
  param_node *head; /* NULL when empty */
  param_node *tail;
  int32_t count;
  int32_t failed; /* set to 1 by an append that fails; never cleared here */
} param_list;

/* Append a copy of value (NULL is the empty text) of at most limit bytes; limit is capped at
 * 1024, and a negative limit copies the whole value. 0 appended; -1 when memory runs out (the
 * list is unchanged apart from failed = 1) or list is NULL. */
int zelt_add_func_param_value_add(param_list *list, const char *value, const char *name,
                                  int limit);
int zelt_add_func_param_value(param_list *list, const char *value, const char *ignored,
                              int limit);
int zelt_add_func_param(param_list *list, const char *value, int limit);

/* Frees every node with its copies, then head = tail = NULL and count = 0; failed is kept. */
void zelt_free_func_params(param_list *list);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_PARAMS_H */
