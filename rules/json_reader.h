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
#include <unordered_set>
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

// The parser's message without the tag it puts in front ("[json.exception.parse_error.101] "),
// which names the library's exception and means nothing to the author of a document.
inline std::string ParserMessage(const std::exception &e) {
  std::string_view message = e.what();
  constexpr std::string_view kTag = "[json.exception.";
  if (message.starts_with(kTag)) {
    const size_t end = message.find("] ");
    if (end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

// Builds the document from the parser's events, in time linear in the text: each value is put
// at the end of its object or array as it is read. (The parser's own builder looks every member
// name up along its object, whose members are kept in order in a vector, and walks the whole
// object again after each object value in it: quadratic in the members of one object.) A
// member name given twice in one object is refused, where the parser would take the last and
// drop the others without a word; for that and for its message the builder keeps the place of
// the value being read: one level per open object or array, each with the pointer token of its
// current child and, for an object, the names read so far.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::string what) : what_(std::move(what)) {}

  Json Take() { return std::move(root_); }
  // Values put into the document so far: one per value of the text.
  uint64_t values() const { return values_; }

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t & /*text*/) {
    return Put(v) != nullptr;
  }
  bool string(Json::string_t &v) { return Put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t &v) { return Put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t /*elements*/) { return Open(Json::object(), false); }
  bool start_array(std::size_t /*elements*/) { return Open(Json::array(), true); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t &name) {
    Level &object = levels_.back();
    object.child = Member("", name);
    if (!object.names.insert(name).second) {
      Fail(Place() + object.child, "member \"" + name + "\" given twice in one object");
    }
    pending_key_ = std::move(name);
    return true;
  }

  [[noreturn]] bool parse_error(std::size_t /*position*/, const std::string & /*token*/,
                                const nlohmann::detail::exception &e) {
    Fail("", what_ + ": " + ParserMessage(e));
  }

 private:
  struct Level {
    Json *value;
    bool array;
    size_t next_item = 0;
    std::unordered_set<std::string> names;  // of an object, so far
    std::string child;                      // "/name" or "/index" of the value being read in it
  };

  // v as the root, or as the next item of the innermost open array, or as the member of the
  // innermost open object under the name just read. Values are only ever added at the end of
  // the innermost open container, so the addresses of the open ones stay valid.
  Json *Put(Json v) {
    ++values_;
    if (levels_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level &level = levels_.back();
    if (level.array) {
      level.child = "/" + std::to_string(level.next_item++);
      auto &items = level.value->get_ref<Json::array_t &>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // The name is new to the object (key() refused it otherwise): appended without the search
    // for it that the object's own emplace makes.
    auto &members = level.value->get_ref<Json::object_t &>();
    static_cast<Json::object_t::Container &>(members).emplace_back(std::move(pending_key_),
                                                                  std::move(v));
    return &members.back().second;
  }

  bool Open(Json empty, bool array) {
    Json *value = Put(std::move(empty));
    levels_.push_back({value, array, 0, {}, {}});
    return true;
  }

  bool Close() {
    levels_.pop_back();
    return true;
  }

  // The place of the innermost open object or array.
  std::string Place() const {
    std::string out;
    for (size_t i = 0; i + 1 < levels_.size(); ++i) out += levels_[i].child;
    return out;
  }

  std::string what_;
  Json root_;
  std::vector<Level> levels_;
  std::string pending_key_;
  uint64_t values_ = 0;
};

// The document in json_text; a syntax error is refused with `what` in front of the parser's
// message (which gives the line and column where it stopped), a member name given twice in one object with
// the place of the second.
inline Json Parse(std::string_view json_text, const std::string &what) {
  DocumentBuilder builder(what);
  Json::sax_parse(json_text, &builder);
  return builder.Take();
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
