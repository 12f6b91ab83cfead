/*
 * Turns PCRE compile option names into their flag values from one constant table. The same table
 * serves callers that walk every row and callers that look up a single name, so both see the same
 * set.
 */
#include "rules/pcre_options.h"

#include <pcre.h>

namespace zelt::rules {
namespace {

// Rows stay sorted by value, as PcreOptionNames promises its callers, so a new row goes in by
// value and not at the end.
constexpr PcreOptionName kPcreOptions[] = {
    {"CASELESS", PCRE_CASELESS},
    {"MULTILINE", PCRE_MULTILINE},
    {"DOTALL", PCRE_DOTALL},
    {"EXTENDED", PCRE_EXTENDED},
    {"ANCHORED", PCRE_ANCHORED},
    {"DOLLAR_ENDONLY", PCRE_DOLLAR_ENDONLY},
    {"EXTRA", PCRE_EXTRA},
    {"UNGREEDY", PCRE_UNGREEDY},
    {"UTF8", PCRE_UTF8},
    {"NO_AUTO_CAPTURE", PCRE_NO_AUTO_CAPTURE},
    {"NO_UTF8_CHECK", PCRE_NO_UTF8_CHECK},
    {"AUTO_CALLOUT", PCRE_AUTO_CALLOUT},
    {"FIRSTLINE", PCRE_FIRSTLINE},
    {"DUPNAMES", PCRE_DUPNAMES},
    {"NEWLINE_CR", PCRE_NEWLINE_CR},
    {"NEWLINE_LF", PCRE_NEWLINE_LF},
    {"NEWLINE_CRLF", PCRE_NEWLINE_CRLF},
    {"NEWLINE_ANY", PCRE_NEWLINE_ANY},
    {"NEWLINE_ANYCRLF", PCRE_NEWLINE_ANYCRLF},
    {"BSR_ANYCRLF", PCRE_BSR_ANYCRLF},
    {"BSR_UNICODE", PCRE_BSR_UNICODE},
    {"JAVASCRIPT_COMPAT", PCRE_JAVASCRIPT_COMPAT},
    {"NO_START_OPTIMIZE", PCRE_NO_START_OPTIMIZE},
    {"UCP", PCRE_UCP},
};

}  // namespace

std::span<const PcreOptionName> PcreOptionNames() { return kPcreOptions; }

std::optional<int> FindPcreOption(std::string_view name) {
  // The match is exact and case-sensitive: "CASELESS" is found, "caseless" is not.
  for (const PcreOptionName &o : kPcreOptions) {
    if (name == o.name) return o.value;
  }
  return std::nullopt;
}

}  // namespace zelt::rules
