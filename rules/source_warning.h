// Warnings about a rule source: what compiles and loads, but is probably not what its author
// meant (a rule that no group lists, a whitelist id that names nothing, a chain that matches
// every call). A warning does not stop a compile; it is reported with its place, a JSON pointer
// into the source like the place of a SourceError (json_reader.h).
#ifndef ZELT_RULES_SOURCE_WARNING_H
#define ZELT_RULES_SOURCE_WARNING_H

#include <string>
#include <utility>
#include <vector>

namespace zelt::rules {

struct SourceWarning {
  std::string pointer;
  std::string reason;

  // "pointer: warning: reason", or "warning: reason" for the document itself.
  std::string Text() const {
    return (pointer.empty() ? "" : pointer + ": ") + "warning: " + reason;
  }
  // The same warning in a document that holds this one's document at `prefix`.
  SourceWarning Within(const std::string &prefix) const { return {prefix + pointer, reason}; }

  bool operator==(const SourceWarning &) const = default;
};

// In the order they were found.
using SourceWarnings = std::vector<SourceWarning>;

}  // namespace zelt::rules

#endif  // ZELT_RULES_SOURCE_WARNING_H
