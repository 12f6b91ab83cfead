// Reading JSON rule sources and descriptions: typed accessors that name the place of a fault
// ("rules[0].flow_mark: out of range") in the std::runtime_error they throw.
#ifndef ZELT_RULES_JSON_READER_H
#define ZELT_RULES_JSON_READER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelt::rules::json {

using Json = nlohmann::ordered_json;

[[noreturn]] inline void Fail(const std::string &message) { throw std::runtime_error(message); }

[[noreturn]] inline void Unknown(const std::string &at) { Fail(at + ": unknown field"); }

// The document in json_text; a syntax error is refused with `what` in front of the parser's
// message.
inline Json Parse(std::string_view json_text, const std::string &what) {
  try {
    return Json::parse(json_text);
  } catch (const Json::parse_error &e) {
    Fail(what + ": " + e.what());
  }
}

// The place of item i of the array at `at`.
inline std::string Item(const std::string &at, size_t i) {
  return at + "[" + std::to_string(i) + "]";
}

template <typename T>
T Integer(const Json &v, const std::string &at) {
  if (!v.is_number_integer()) Fail(at + ": integer expected");
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (!std::in_range<T>(u)) Fail(at + ": out of range");
    return static_cast<T>(u);
  }
  const int64_t s = v.get<int64_t>();
  if (!std::in_range<T>(s)) Fail(at + ": out of range");
  return static_cast<T>(s);
}

inline std::string Text(const Json &v, const std::string &at) {
  if (!v.is_string()) Fail(at + ": string expected");
  return v.get<std::string>();
}

// null stands for an absent text.
inline std::optional<std::string> OptionalText(const Json &v, const std::string &at) {
  if (v.is_null()) return std::nullopt;
  return Text(v, at);
}

inline bool Boolean(const Json &v, const std::string &at) {
  if (!v.is_boolean()) Fail(at + ": true or false expected");
  return v.get<bool>();
}

inline const Json &Object(const Json &v, const std::string &at) {
  if (!v.is_object()) Fail(at + ": object expected");
  return v;
}

inline const Json &Array(const Json &v, const std::string &at) {
  if (!v.is_array()) Fail(at + ": array expected");
  return v;
}

inline std::vector<std::string> TextList(const Json &v, const std::string &at) {
  std::vector<std::string> out;
  size_t i = 0;
  for (const Json &item : Array(v, at)) out.push_back(Text(item, Item(at, i++)));
  return out;
}

// A one-character string, or the character's code as an integer.
inline char Character(const Json &v, const std::string &at) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.size() != 1) Fail(at + ": one character expected");
    return s[0];
  }
  return static_cast<char>(Integer<uint8_t>(v, at));
}

}  // namespace zelt::rules::json

#endif  // ZELT_RULES_JSON_READER_H
