/*
 * Turns a compiled PCRE pattern into JSON by asking pcre_fullinfo one question at a time. The
 * options query doubles as the acceptance test: when it fails, the object ends with an error text,
 * and the remaining queries run only after it succeeds. The option word then goes through the name
 * table, and the two literal characters through a small converter.
 */
#include "rules/inspect_pattern.h"

#include <pcre.h>

#include <cstdio>
#include <string>

namespace zelt::rules {
namespace {

struct OptionName {
  uint64_t bit;
  const char *name;
};

constexpr OptionName kOptionNames[] = {
    {PCRE_CASELESS, "CASELESS"},
    {PCRE_MULTILINE, "MULTILINE"},
    {PCRE_DOTALL, "DOTALL"},
    {PCRE_EXTENDED, "EXTENDED"},
    {PCRE_ANCHORED, "ANCHORED"},
    {PCRE_DOLLAR_ENDONLY, "DOLLAR_ENDONLY"},
    {PCRE_EXTRA, "EXTRA"},
    {PCRE_UNGREEDY, "UNGREEDY"},
    {PCRE_UTF8, "UTF8"},
    {PCRE_NO_AUTO_CAPTURE, "NO_AUTO_CAPTURE"},
    {PCRE_NO_UTF8_CHECK, "NO_UTF8_CHECK"},
    {PCRE_AUTO_CALLOUT, "AUTO_CALLOUT"},
    {PCRE_FIRSTLINE, "FIRSTLINE"},
    {PCRE_DUPNAMES, "DUPNAMES"},
    {PCRE_NEWLINE_CR, "NEWLINE_CR"},
    {PCRE_NEWLINE_LF, "NEWLINE_LF"},
    {PCRE_NEWLINE_ANYCRLF, "NEWLINE_ANYCRLF"},
    {PCRE_BSR_ANYCRLF, "BSR_ANYCRLF"},
    {PCRE_BSR_UNICODE, "BSR_UNICODE"},
    {PCRE_JAVASCRIPT_COMPAT, "JAVASCRIPT_COMPAT"},
    {PCRE_NO_START_OPTIMIZE, "NO_START_OPTIMIZE"},
    {PCRE_UCP, "UCP"},
};

// A literal character as pcre_fullinfo reports it: -1 none, -2 (first char only) anchored or
// at the start of a line; otherwise the character as a one-byte text.
Json LiteralChar(int value) {
  // Both negative codes become JSON null, so the output does not tell an anchored start from a
  // missing literal. A byte of 128 or more is not valid UTF-8 on its own, so dumping it needs an
  // error handler other than the strict default.
  if (value < 0) return nullptr;
  return std::string(1, static_cast<char>(value));
}

}  // namespace

Json PcreOptionNames(uint64_t options) {
  Json names = Json::array();
  for (const OptionName &o : kOptionNames) {
    // NEWLINE_CRLF and NEWLINE_ANY are combinations of the single newline bits.
    if ((options & o.bit) == o.bit) {
      names.push_back(o.name);
      // Clearing the named bits leaves the unnamed ones for the hexadecimal tail: CASELESS with
      // 0x40000000 gives "CASELESS", "0x40000000".
      options &= ~o.bit;
    }
  }
  if (options != 0) {
    char rest[32];
    std::snprintf(rest, sizeof rest, "0x%llx", static_cast<unsigned long long>(options));
    names.push_back(rest);
  }
  return names;
}

Json PatternInfo(const void *code, const void *extra) {
  Json info = Json::object();
  info["kept"] = kPatternKept;
  const auto *re = static_cast<const pcre *>(code);
  const auto *ex = static_cast<const pcre_extra *>(extra);
  // pcre_fullinfo writes through an untyped pointer, so each variable must have exactly the type
  // its query documents; for the options that is unsigned long.
  unsigned long options = 0;
  const int rc = pcre_fullinfo(re, ex, PCRE_INFO_OPTIONS, &options);
  if (rc != 0) {
    info["error"] = rc == PCRE_ERROR_BADENDIANNESS
                        ? "stored in another byte order than this machine's"
                        : "not a compiled pattern pcre_fullinfo accepts (error " +
                              std::to_string(rc) + ")";
    return info;
  }
  size_t size = 0;
  int captures = 0;
  int first = -1;
  int last = -1;
  int names = 0;
  size_t study_size = 0;
  pcre_fullinfo(re, ex, PCRE_INFO_SIZE, &size);
  pcre_fullinfo(re, ex, PCRE_INFO_CAPTURECOUNT, &captures);
  pcre_fullinfo(re, ex, PCRE_INFO_FIRSTBYTE, &first);
  pcre_fullinfo(re, ex, PCRE_INFO_LASTLITERAL, &last);
  pcre_fullinfo(re, ex, PCRE_INFO_NAMECOUNT, &names);
  // Without extra data the size stays 0 and the pattern is shown as not studied.
  if (ex != nullptr) pcre_fullinfo(re, ex, PCRE_INFO_STUDYSIZE, &study_size);
  info["size"] = size;
  info["options"] = PcreOptionNames(options);
  info["capture_count"] = captures;
  info["first_char"] = LiteralChar(first);
  info["last_literal"] = LiteralChar(last);
  info["name_count"] = names;
  info["studied"] = study_size > 0;
  return info;
}

}  // namespace zelt::rules
