// The document type of the inspection: one JSON value per file, members kept in the order they
// are added, so that the text form and the JSON form read in the same order.
#ifndef ZELT_RULES_INSPECT_JSON_H
#define ZELT_RULES_INSPECT_JSON_H

#include <nlohmann/json.hpp>

namespace zelt::rules {

using Json = nlohmann::ordered_json;

// A copy of a field of a packed record. The records sit at any address, and a JSON value (or
// any function taking a reference) must never bind a reference to one of their fields.
template <typename T>
T Field(T value) {
  return value;
}

// A stored text as a JSON string (bytes that are not UTF-8 are replaced when printed), null
// for a NULL pointer.
inline Json TextOrNull(const char *text) { return text != nullptr ? Json(text) : Json(nullptr); }

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_JSON_H
