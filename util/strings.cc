// String and number helpers. Each works on its arguments only; none keeps state.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "zelt/util.h"

namespace zelt {
namespace {

// White space of a byte taken as a signed char. glibc's class tables accept -128..255, so a
// negative value is defined here (and -1 is EOF, never white space).
bool IsSpace(char c) { return std::isspace(static_cast<signed char>(c)) != 0; }

char FoldAsciiUpper(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Digits of value, most significant first, with a NUL. Bases outside 2..36 would never finish
// (base 1), divide by zero (base 0) or produce no digit characters (negative bases), so they
// give "0" like every value below 1.
template <typename Int>
int ToText(Int value, char *buffer, Int base) {
  if (buffer == nullptr) return 0;
  if (value <= 0 || base < 2 || base > 36) {
    buffer[0] = '0';
    buffer[1] = '\0';
    return 1;
  }
  int n = 0;
  while (value != 0) {
    const int digit = static_cast<int>(value % base);
    value /= base;
    buffer[n++] = static_cast<char>(digit <= 9 ? '0' + digit : 'a' + digit - 10);
  }
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const char t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
  }
  buffer[n] = '\0';
  return n;
}

}  // namespace
}  // namespace zelt

extern "C" {

char *zelt_my_strtrim(const char *text) {
  if (text == nullptr) return nullptr;
  const char *begin = text;
  while (*begin != '\0' && zelt::IsSpace(*begin)) ++begin;
  const char *end = begin + std::strlen(begin);
  while (end > begin && zelt::IsSpace(end[-1])) --end;
  const size_t n = static_cast<size_t>(end - begin);
  char *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, begin, n);
  copy[n] = '\0';
  return copy;
}

void zelt_strnadd(char *buffer, const char *source, uint64_t n, uint64_t size,
                  uint64_t *remaining) {
  // A remaining space above the buffer size would place the copy before the buffer.
  if (buffer == nullptr || source == nullptr || remaining == nullptr || *remaining > size) return;
  const uint64_t k = n < *remaining ? n : *remaining;
  char *at = buffer + (size - *remaining);
  std::memmove(at, source, static_cast<size_t>(k));
  *remaining -= k;
  if (*remaining > 0) at[k] = '\0';
}

int zelt_has_prefix(const char *text, const char *prefix) {
  if (text == nullptr || prefix == nullptr) return -1;
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

int zelt_name_has_ci(const char *text, const char *needle) {
  if (text == nullptr || needle == nullptr || *text == '\0' || *needle == '\0') return 0;
  for (const char *start = text; *start != '\0'; ++start) {
    size_t i = 0;
    while (needle[i] != '\0' && start[i] != '\0' &&
           zelt::FoldAsciiUpper(start[i]) == zelt::FoldAsciiUpper(needle[i])) {
      ++i;
    }
    if (needle[i] == '\0') return 1;
    if (start[i] == '\0') return 0;  // the rest of the text is shorter than the needle
  }
  return 0;
}

int zelt_itoa(int value, char *buffer, int base) { return zelt::ToText(value, buffer, base); }

int zelt_ltoa(long value, char *buffer, long base) { return zelt::ToText(value, buffer, base); }

int zelt_lltoa(long long value, char *buffer, long long base) {
  return zelt::ToText(value, buffer, base);
}

}  // extern "C"
