/*
 * Paths and file danger marks.
 *
 * Paths are bytes. Every path buffer holds at most 4095 characters and the terminating NUL
 * (ZELT_PATH_BUFFER_SIZE bytes); no input, however long, makes a function write past one.
 *
 * A danger mark is an entry of the marks directory whose name is the SHA-256 of a file's
 * absolute path, written as 64 lowercase hexadecimal characters with no extension. The entries
 * are made elsewhere; this module only tests for them.
 *
 * Nothing here allocates. Only zelt_is_valid_ptr keeps state (an unlocked page cache).
 */
#ifndef ZELT_PATHS_H
#define ZELT_PATHS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every path buffer: 4095 characters and the NUL. */
#define ZELT_PATH_BUFFER_SIZE 4096

/* Lexical normalisation of path into out (ZELT_PATH_BUFFER_SIZE bytes); the file system is not
 * consulted. Runs of slashes collapse into one, "/./" becomes "/", "/../" removes the last
 * component written (everything from the last slash of the text so far; all of it when it has
 * no slash; nothing at the root), and a final slash is dropped unless it is all there is.
 * "/." and "/.." at the very end and components such as ".x" stay as they are.
 * Returns out, or NULL when the text would exceed 4095 characters at any point (out is then
 * left empty). NULL for a NULL argument. */
char *zelt_resolve_path(const char *path, char *out);

/* An absolute form of path, without consulting the file system, in out (out_size bytes; at
 * most out_size - 1 characters are written, always NUL-terminated).
 * An absolute path is normalised; when it is too long to normalise it is copied as given.
 * A relative path is appended to the normalised base ("/" between them unless the base
 * normalises to empty) and the whole is normalised; the result is NULL when the base or the
 * joined text exceeds 4095 characters. NULL also for a NULL argument or out_size below 1. */
char *zelt_realpath_local(const char *path, const char *base, char *out, int out_size);

/* The candidate of zelt_realpath_local resolved with realpath(3) (symbolic links followed,
 * every component must exist). Returns 0 with the resolved path in out; 1 when the candidate
 * cannot be built (out then holds nothing useful), does not resolve, or its resolved form does
 * not fit out_size (out then holds the lexical candidate, cut to out_size - 1 characters). */
int zelt_translate_to_real_path(const char *path, const char *base, char *out, int out_size);

/* SHA-256 of length bytes at data as 64 lowercase hexadecimal digits in out[0..63], high
 * nibble first. No NUL is written. */
void zelt_make_sha256_ex(const void *data, size_t length, char *out);

/* 1 when file carries a danger mark in the directory open as marks_fd, else 0 (also for any
 * failure; nothing is reported). A relative file is made absolute lexically against the
 * directory of script. The file is marked when an entry named by the hash of that path exists
 * (stat through the directory, links followed), or, when it has none and the path is itself a
 * symbolic link, when its target path (one level only; a relative target taken against the
 * link's directory) has one. A negative marks_fd (no marks directory) gives 0 at once. */
int zelt_check_if_file_marked_as_danger(const char *file, const char *script, int marks_fd);

/* value in hexadecimal, digits "0123456789abcdef" without leading zeros, NUL-terminated, in out
 * (at least 17 bytes). Returns the number of digits, 1 to 16; 0 and the empty text for 0. */
int zelt_hex(uint64_t value, char *out);

/* 1 when the page holding address is mapped, else 0 (always 0 for the first page). Pages found
 * mapped widen a remembered range [lowest, highest], and any address inside that range is
 * reported mapped without asking the system again. */
int zelt_is_valid_ptr(uint64_t address);

#ifdef __cplusplus
}
#endif

#endif /* ZELT_PATHS_H */
