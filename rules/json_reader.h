// Reading JSON rule sources and descriptions: typed accessors that name the place of a fault in
// the SourceError they throw. A place is a JSON pointer (RFC 6901) into the document:
// "/rules/0/flow_mark", "" for the document itself; "~" and "/" in member names are written
// "~0" and "~1".
#ifndef ZELT_RULES_JSON_READER_H
#define ZELT_RULES_JSON_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelt::rules {

// A fault of a document: where it is (a JSON pointer) and why. what() is "pointer: reason", or
// the reason alone for the document itself.
class SourceError : public std::runtime_error {
 public:
  SourceError(std::string pointer, std::string reason)
      : std::runtime_error(pointer.empty() ? reason : pointer + ": " + reason),
        pointer_(std::move(pointer)),
        reason_(std::move(reason)) {}

  const std::string &pointer() const { return pointer_; }
  const std::string &reason() const { return reason_; }

  // The same fault in a document that holds this one's document at `prefix`.
  SourceError Within(const std::string &prefix) const { return {prefix + pointer_, reason_}; }

 private:
  std::string pointer_;
  std::string reason_;
};

namespace json {

using Json = nlohmann::ordered_json;

// A fault without a place in a document (a file that cannot be written, ...).
[[noreturn]] inline void Fail(const std::string &message) { throw std::runtime_error(message); }

// A fault of the value at `at`.
[[noreturn]] inline void Fail(const std::string &at, const std::string &reason) {
  throw SourceError(at, reason);
}

[[noreturn]] inline void Unknown(const std::string &at) { Fail(at, "unknown member"); }

// The place of member `name` of the object at `at`.
inline std::string Member(const std::string &at, std::string_view name) {
  std::string out = at + "/";
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Follows the parser's events to refuse a member name given twice in one object, which the
// parser would otherwise take as the last of them, dropping the others without a word. It
// keeps the place of the value being parsed: one level per open object or array, each with the
// pointer token of its current child.
class DuplicateMemberCheck {
 public:
  bool operator()(int /*depth*/, Json::parse_event_t event, Json &parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        EnterItem();
        levels_.push_back({event == Event::array_start, 0, {}, {}});
        break;
      case Event::key: {
        const std::string name = parsed.get<std::string>();
        Level &object = levels_.back();
        object.child = Member("", name);
        if (!object.names.insert(name).second) {
          Fail(Place() + object.child, "member \"" + name + "\" given twice in one object");
        }
        break;
      }
      case Event::value:
        EnterItem();
        break;
      case Event::object_end:
      case Event::array_end:
        levels_.pop_back();
        break;
    }
    return true;  // keep every value
  }

 private:
  struct Level {
    bool array;
    size_t next_item;
    std::set<std::string> names;  // of an object, so far
    std::string child;            // "/name" or "/index" of the value being parsed in it
  };

  // A value begins: inside an array, it is the next item.
  void EnterItem() {
    if (!levels_.empty() && levels_.back().array) {
      levels_.back().child = "/" + std::to_string(levels_.back().next_item++);
    }
  }
  // The place of the innermost open object or array.
  std::string Place() const {
    std::string out;
    for (size_t i = 0; i + 1 < levels_.size(); ++i) out += levels_[i].child;
    return out;
  }

  std::vector<Level> levels_;
};

// The document in json_text; a syntax error is refused with `what` in front of the parser's
// message (which gives the byte where it stopped), a member name given twice in one object with
// the place of the second.
inline Json Parse(std::string_view json_text, const std::string &what) {
  DuplicateMemberCheck duplicates;
  try {
    return Json::parse(json_text, std::ref(duplicates));
  } catch (const Json::parse_error &e) {
    Fail("", what + ": " + e.what());
  }
}

// The place of item i of the array at `at`.
inline std::string Item(const std::string &at, size_t i) { return at + "/" + std::to_string(i); }

template <typename T>
T Integer(const Json &v, const std::string &at) {
  if (!v.is_number_integer()) Fail(at, "integer expected");
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (!std::in_range<T>(u)) Fail(at, "out of range");
    return static_cast<T>(u);
  }
  const int64_t s = v.get<int64_t>();
  if (!std::in_range<T>(s)) Fail(at, "out of range");
  return static_cast<T>(s);
}

inline std::string Text(const Json &v, const std::string &at) {
  if (!v.is_string()) Fail(at, "string expected");
  return v.get<std::string>();
}

// null stands for an absent text.
inline std::optional<std::string> OptionalText(const Json &v, const std::string &at) {
  if (v.is_null()) return std::nullopt;
  return Text(v, at);
}

inline bool Boolean(const Json &v, const std::string &at) {
  if (!v.is_boolean()) Fail(at, "true or false expected");
  return v.get<bool>();
}

inline const Json &Object(const Json &v, const std::string &at) {
  if (!v.is_object()) Fail(at, "object expected");
  return v;
}

inline const Json &Array(const Json &v, const std::string &at) {
  if (!v.is_array()) Fail(at, "array expected");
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
    if (s.size() != 1) Fail(at, "one character expected");
    return s[0];
  }
  return static_cast<char>(Integer<uint8_t>(v, at));
}

}  // namespace json
}  // namespace zelt::rules

#endif  // ZELT_RULES_JSON_READER_H
