// The PCRE 8 compile options by name, as rule sources and descriptions spell them: the
// option's macro without its "PCRE_" prefix ("CASELESS" for PCRE_CASELESS). Every description
// reader looks names up here, so that the formats accept the same names.
#ifndef ZELT_RULES_PCRE_OPTIONS_H
#define ZELT_RULES_PCRE_OPTIONS_H

#include <optional>
#include <span>
#include <string_view>

namespace zelt::rules {

struct PcreOptionName {
  std::string_view name;  // without "PCRE_"
  int value;
};

// Every name, in increasing order of value.
std::span<const PcreOptionName> PcreOptionNames();

// The option called `name` (without the prefix; the readers strip it), or nothing.
std::optional<int> FindPcreOption(std::string_view name);

}  // namespace zelt::rules

#endif  // ZELT_RULES_PCRE_OPTIONS_H
