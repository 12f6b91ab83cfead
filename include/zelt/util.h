/*
 * Support utilities.
 */
#ifndef ZELT_UTIL_H
#define ZELT_UTIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- string and number helpers ---------------------------------------------------------- */

/* A new heap copy of text without leading and trailing white space (isspace of each byte taken
 * as a signed char); the caller frees it. NULL when memory runs out or text is NULL. */
char *zelt_my_strtrim(const char *text);

/* Appends up to n bytes of source to the text being built in buffer (size bytes), where
 * *remaining counts the bytes not yet used; a fresh build starts with *remaining = size on a
 * zeroed buffer. Bytes beyond the space are dropped. A NUL follows the copy while space is left,
 * so a buffer filled exactly carries no NUL. Does nothing when *remaining > size or a pointer
 * is NULL. */
void zelt_strnadd(char *buffer, const char *source, uint64_t n, uint64_t size,
                  uint64_t *remaining);

/* 1 when text begins with prefix (always for ""), 0 when not, -1 when either is NULL. */
int zelt_has_prefix(const char *text, const char *prefix);

/* 1 when needle occurs in text with A-Z and a-z taken as equal (no other folding), else 0;
 * 0 also for a NULL or empty text or needle. */
int zelt_name_has_ci(const char *text, const char *needle);

/* Write value in base (2 to 36, digits 0-9a-z) with a NUL and return the number of digits.
 * A value of 0 or less, or a base outside 2 to 36, gives "0" and 1. 64 bytes of buffer suffice
 * for every base and width. A NULL buffer writes nothing and gives 0. */
int zelt_itoa(int value, char *buffer, int base);
int zelt_ltoa(long value, char *buffer, long base);
int zelt_lltoa(long long value, char *buffer, long long base);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_UTIL_H */
