// The JSON reader of the legacy model.
//
// Every record type has a table of its member names, each with the handler that reads the
// member's value into the record; a name that is not in the table is an error. Most handlers
// are ReadField<&Record::field>, which reads by the field's type (ReadValue below):
//   - integers: Integer<T>, so out-of-range numbers are refused; char: Character; bool: Boolean;
//   - std::string: Text; std::optional<std::string>: OptionalText (null = absent);
//   - std::optional<std::vector<T>>: null = absent, else the list;
//   - other std::optional<T>: the T (null is refused like any other wrong type);
//   - std::vector<T>: an array of T; std::vector<std::pair<std::string, T>>: an object of T;
//   - a model record: an object read with the record's table.
// The place of every value (a JSON pointer, "/rules/0/match1/text") is passed down for the
// error messages.
#include "rules/legacy_description.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rules/file_bytes.h"
#include "rules/json_reader.h"
#include "rules/pcre_options.h"

namespace zelt::rules {
namespace {

using json::Array;
using json::Boolean;
using json::Character;
using json::Fail;
using json::Integer;
using json::Item;
using json::Json;
using json::Object;
using json::OptionalText;
using json::Text;
using json::Unknown;

// =============================================================================================
// Member tables
// =============================================================================================

template <typename Record>
struct Member {
  // Matched by content against the document's names, so a spelling here is part of the input
  // format: a model field without a row in its table cannot be set from JSON.
  const char *name;
  // A plain function pointer, which lets the tables be constexpr arrays of template
  // instantiations. `at` is the place of the value itself, already extended with the member's
  // name, so a handler only appends to it for what lies deeper.
  void (*read)(Record &record, const Json &value, const std::string &at);
};


// Reads the members of the object `v` into `record`. `required` names a member that must be
// present (nullptr: none).
template <typename Record>
void ReadMembers(Record &record, const Json &v, const std::string &at,
                 std::span<const Member<Record>> members, const char *required = nullptr) {
  // The handlers run in document order, not table order, so none may rely on another member having
  // been read before it. Members that the object leaves out keep the value `record` came in with,
  // which is how the model's defaults survive.
  bool has_required = false;
  for (const auto &[name, value] : Object(v, at).items()) {
    const std::string where = json::Member(at, name);
    const Member<Record> *member = nullptr;
    for (const Member<Record> &m : members) {
      if (name == m.name) member = &m;
    }
    // Unknown throws, and the dereference below depends on that: `member` is null here when no row
    // matched.
    if (member == nullptr) Unknown(where);
    member->read(record, value, where);
    if (required != nullptr && name == required) has_required = true;
  }
  // Tested after the loop, so a bad member that is present is reported before an absent required
  // one. For {"entries": []} in the first fp_table key the loop succeeds and the error is
  // "/fp_table/keys/0/key: missing".
  if (required != nullptr && !has_required) {
    Fail(json::Member(at, required), "missing");
  }
}

// =============================================================================================
// Values by type
// =============================================================================================

void ReadValue(bool &out, const Json &v, const std::string &at);
// The overloads are declared ahead of the templates because the list, map and optional readers
// call ReadValue on their element type, and these functions sit in an unnamed namespace where
// argument-dependent lookup would not find a later declaration. The records also nest in a circle:
// a rule holds an fp_table, whose keys hold rules again. A new record type needs its declaration
// here too.
void ReadValue(char &out, const Json &v, const std::string &at);
void ReadValue(std::string &out, const Json &v, const std::string &at);
void ReadValue(std::optional<std::string> &out, const Json &v, const std::string &at);
void ReadValue(LegacyPattern &out, const Json &v, const std::string &at);
void ReadValue(LegacyMatchSlot &out, const Json &v, const std::string &at);
void ReadValue(LegacyFpKey &out, const Json &v, const std::string &at);
void ReadValue(LegacyFpTable &out, const Json &v, const std::string &at);
void ReadValue(LegacyRule &out, const Json &v, const std::string &at);
void ReadValue(LegacyGroup &out, const Json &v, const std::string &at);
void ReadValue(LegacyParamPattern &out, const Json &v, const std::string &at);
void ReadValue(LegacyFuncInfo &out, const Json &v, const std::string &at);
void ReadValue(LegacyScript &out, const Json &v, const std::string &at);
void ReadValue(WhitelistEntry &out, const Json &v, const std::string &at);
void ReadValue(LegacyWhitelist &out, const Json &v, const std::string &at);

// bool and char satisfy std::integral as well, but their non-template overloads are equally good
// matches and therefore win. The bounds come from T: 9223372036854775808 is one more than an
// int64_t holds, so it is refused for db_sig, and -1 is refused for an unsigned field.
template <std::integral T>
void ReadValue(T &out, const Json &v, const std::string &at) {
  out = Integer<T>(v, at);
}

// Each element is first appended with its defaults and then filled through the reference, so
// fields omitted in an element's object stay at their defaults. The index only serves the place: a
// fault in the second text of domain_map is reported at "/domain_map/1".
template <typename T>
void ReadValue(std::vector<T> &out, const Json &v, const std::string &at) {
  out.clear();
  size_t i = 0;
  for (const Json &item : Array(v, at)) ReadValue(out.emplace_back(), item, Item(at, i++));
}

// An object whose member names are the keys, in document order.
template <typename T>
void ReadValue(std::vector<std::pair<std::string, T>> &out, const Json &v,
               const std::string &at) {
  // Partial ordering prefers this overload to the general vector one for lists of pairs with a
  // string key. T{} gives the new entry default values, so "b": {} in func_dict still adds an
  // entry named "b".
  out.clear();
  for (const auto &[key, item] : Object(v, at).items()) {
    ReadValue(out.emplace_back(key, T{}).second, item, json::Member(at, key));
  }
}

// The null check is left to the reader of T, since a value is emplaced before anything is known
// about `v`. The overloads for optional texts and optional lists are more specific and are chosen
// over this one.
template <typename T>
void ReadValue(std::optional<T> &out, const Json &v, const std::string &at) {
  ReadValue(out.emplace(), v, at);
}

template <typename T>
void ReadValue(std::optional<std::vector<T>> &out, const Json &v, const std::string &at) {
  // Has to come before the emplace, because null and [] mean different things: null leaves the
  // optional without a value, [] gives a present, empty list. For the rules of a script that
  // decides whether rule files are written at all.
  if (v.is_null()) {
    out.reset();
    return;
  }
  ReadValue(out.emplace(), v, at);
}

void ReadValue(bool &out, const Json &v, const std::string &at) { out = Boolean(v, at); }
void ReadValue(char &out, const Json &v, const std::string &at) { out = Character(v, at); }
void ReadValue(std::string &out, const Json &v, const std::string &at) { out = Text(v, at); }
void ReadValue(std::optional<std::string> &out, const Json &v, const std::string &at) {
  out = OptionalText(v, at);
}

template <typename>
struct MemberPointer;
// Takes the record type out of a pointer to member: for &LegacyRule::rule_id, of type uint64_t
// LegacyRule::*, RecordType is LegacyRule. The primary template has no definition, so a ReadField
// argument of another kind does not compile.
template <typename Record, typename Value>
struct MemberPointer<Value Record::*> {
  using RecordType = Record;
};

// The handler of a member that is read by the type of its field.
template <auto Field>
void ReadField(typename MemberPointer<decltype(Field)>::RecordType &record, const Json &v,
               const std::string &at) {
  // The overload is picked at compile time from the field's declared type, so changing a field's
  // type in the model also changes which JSON it accepts.
  ReadValue(record.*Field, v, at);
}

// =============================================================================================
// Records
// =============================================================================================

int PcreOption(std::string name, const std::string &at) {
  // Taken by value because the prefix is cut off in place. Both spellings thus end in one lookup,
  // and the error shows the shortened name: "PCRE_FAST" is reported as unknown option "FAST".
  if (name.starts_with("PCRE_")) name.erase(0, 5);
  const std::optional<int> option = FindPcreOption(name);
  if (!option) Fail(at, "unknown PCRE option \"" + name + "\"");
  return *option;
}

// An integer, or an array of option names that are OR'ed.
void ReadPcreOptions(LegacyPattern &p, const Json &v, const std::string &at) {
  // Whatever is not an array must be an integer, so a single option name has to be written as an
  // array of one. The integer is stored as given, without comparing its bits to the known options.
  if (!v.is_array()) {
    p.options = Integer<int>(v, at);
    return;
  }
  // The OR needs a zero start; an empty array therefore means no options.
  p.options = 0;
  size_t i = 0;
  for (const Json &item : v) {
    // One place serves both checks of an item, its being a string and its being a known name. In
    // ["CASELESS", 2] the first item is OR'ed in and the second is refused at ".../options/1".
    const std::string where = Item(at, i++);
    p.options |= PcreOption(Text(item, where), where);
  }
}

// `options` has its own handler because its field is a plain int, for which ReadField would accept
// integers only.
constexpr Member<LegacyPattern> kPatternMembers[] = {
    {"regex", ReadField<&LegacyPattern::regex>},
    {"options", ReadPcreOptions},
    {"study", ReadField<&LegacyPattern::study>},
    {"count", ReadField<&LegacyPattern::count>},
};

// A string is the regex alone.
void ReadValue(LegacyPattern &out, const Json &v, const std::string &at) {
  // Only the regex is set, so options stay 0, study stays false and StoredCount() gives 1. An
  // object without "regex" leaves the regex absent and the count at 0. Null is neither form and
  // fails in ReadMembers as "object expected".
  if (v.is_string()) {
    out.regex = v.get<std::string>();
    return;
  }
  // The record type is spelled out because a span parameter cannot be deduced from an array; once
  // it is given, the table converts to the span.
  ReadMembers<LegacyPattern>(out, v, at, kPatternMembers);
}

// text and text_len are read independently. An omitted text_len stays absent rather than becoming
// 0, which keeps the default length apart from an explicit 0.
constexpr Member<LegacyMatchSlot> kMatchSlotMembers[] = {
    {"match_kind", ReadField<&LegacyMatchSlot::match_kind>},
    {"text", ReadField<&LegacyMatchSlot::text>},
    {"text_len", ReadField<&LegacyMatchSlot::text_len>},
    {"pattern", ReadField<&LegacyMatchSlot::pattern>},
};

void ReadValue(LegacyMatchSlot &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyMatchSlot>(out, v, at, kMatchSlotMembers);
}

constexpr Member<LegacyFpKey> kFpKeyMembers[] = {
    {"key", ReadField<&LegacyFpKey::key>},
    {"entries", ReadField<&LegacyFpKey::entries>},
};

// The key is required since the table is addressed by it; leaving out "entries" gives an empty
// list.
void ReadValue(LegacyFpKey &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyFpKey>(out, v, at, kFpKeyMembers, "key");
}

constexpr Member<LegacyFpTable> kFpTableMembers[] = {
    {"keys", ReadField<&LegacyFpTable::keys>},
};

void ReadValue(LegacyFpTable &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyFpTable>(out, v, at, kFpTableMembers);
}

// No member is required, so {} is a valid rule made of the model's defaults. The same table reads
// the rules of the database, of a script and of an fp_table key.
constexpr Member<LegacyRule> kRuleMembers[] = {
    {"rule_id", ReadField<&LegacyRule::rule_id>},
    {"rule_info", ReadField<&LegacyRule::rule_info>},
    {"value_class", ReadField<&LegacyRule::value_class>},
    {"flow_pattern", ReadField<&LegacyRule::flow_pattern>},
    {"flow_mark", ReadField<&LegacyRule::flow_mark>},
    {"match1", ReadField<&LegacyRule::match1>},
    {"match2", ReadField<&LegacyRule::match2>},
    {"match3", ReadField<&LegacyRule::match3>},
    {"param_suffix", ReadField<&LegacyRule::param_suffix>},
    {"param_suffix_len", ReadField<&LegacyRule::param_suffix_len>},
    {"script_match_kind", ReadField<&LegacyRule::script_match_kind>},
    {"script_suffix", ReadField<&LegacyRule::script_suffix>},
    {"script_suffix_len", ReadField<&LegacyRule::script_suffix_len>},
    {"script_pattern", ReadField<&LegacyRule::script_pattern>},
    {"mail_check", ReadField<&LegacyRule::mail_check>},
    {"rule_level", ReadField<&LegacyRule::rule_level>},
    {"func_filter", ReadField<&LegacyRule::func_filter>},
    {"use_func_filter", ReadField<&LegacyRule::use_func_filter>},
    {"rule_kind", ReadField<&LegacyRule::rule_kind>},
    {"rule_type", ReadField<&LegacyRule::rule_type>},
    {"use_param_set", ReadField<&LegacyRule::use_param_set>},
    {"param_set", ReadField<&LegacyRule::param_set>},
    {"fp_table", ReadField<&LegacyRule::fp_table>},
    {"rule_flags", ReadField<&LegacyRule::rule_flags>},
    {"first_char", ReadField<&LegacyRule::first_char>},
    {"prefix", ReadField<&LegacyRule::prefix>},
    {"prefix_len", ReadField<&LegacyRule::prefix_len>},
    {"match_mode", ReadField<&LegacyRule::match_mode>},
};

void ReadValue(LegacyRule &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyRule>(out, v, at, kRuleMembers);
}

// The ids in "members" are stored as numbers without a lookup, so "groups" may precede "rules" in
// the document.
constexpr Member<LegacyGroup> kGroupMembers[] = {
    {"group_id", ReadField<&LegacyGroup::group_id>},
    {"group_name", ReadField<&LegacyGroup::group_name>},
    {"group_default", ReadField<&LegacyGroup::group_default>},
    {"members", ReadField<&LegacyGroup::members>},
};

void ReadValue(LegacyGroup &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyGroup>(out, v, at, kGroupMembers);
}

constexpr Member<LegacyParamPattern> kParamPatternMembers[] = {
    {"pattern", ReadField<&LegacyParamPattern::pattern>},
    {"rce_mark", ReadField<&LegacyParamPattern::rce_mark>},
};

void ReadValue(LegacyParamPattern &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyParamPattern>(out, v, at, kParamPatternMembers);
}

// call_code and marker are char fields and go through Character: the marker "+" may also be
// written as 43, while "ab" is refused.
constexpr Member<LegacyFuncInfo> kFuncInfoMembers[] = {
    {"call_code", ReadField<&LegacyFuncInfo::call_code>},
    {"marker", ReadField<&LegacyFuncInfo::marker>},
    {"param_check", ReadField<&LegacyFuncInfo::param_check>},
};

void ReadValue(LegacyFuncInfo &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyFuncInfo>(out, v, at, kFuncInfoMembers);
}

constexpr Member<LegacyScript> kScriptMembers[] = {
    {"key", ReadField<&LegacyScript::key>},
    {"base", ReadField<&LegacyScript::base>},
    {"rules", ReadField<&LegacyScript::rules>},
};

// The key has no absent form in the model, unlike base and rules, which may be omitted or null
// with the same result.
void ReadValue(LegacyScript &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyScript>(out, v, at, kScriptMembers, "key");
}

constexpr Member<WhitelistEntry> kWhitelistEntryMembers[] = {
    {"name", ReadField<&WhitelistEntry::name>},
    {"ids", ReadField<&WhitelistEntry::ids>},
};

void ReadValue(WhitelistEntry &out, const Json &v, const std::string &at) {
  ReadMembers<WhitelistEntry>(out, v, at, kWhitelistEntryMembers);
}

constexpr Member<LegacyWhitelist> kWhitelistMembers[] = {
    {"path", ReadField<&LegacyWhitelist::path>},
    {"version", ReadField<&LegacyWhitelist::version>},
    {"entries", ReadField<&LegacyWhitelist::entries>},
};

void ReadValue(LegacyWhitelist &out, const Json &v, const std::string &at) {
  ReadMembers<LegacyWhitelist>(out, v, at, kWhitelistMembers, "path");
  // Runs once the whole object is read, so it also sees the default of 4 when "version" is
  // omitted, and that passes. The handler's place is gone by then and is built again for the
  // message.
  if (out.version != 3 && out.version != 4) Fail(json::Member(at, "version"), "3 or 4 expected");
}

// =============================================================================================
// The document
// =============================================================================================

// The handler of a document member that is a field of the database.
template <auto Field>
void ReadDatabaseField(LegacyDescription &d, const Json &v, const std::string &at) {
  // The database fields are one level down in the C++ record but stand at the top of the document,
  // so the path reads "/rules/0", with no "database" part. ReadField cannot serve here: it would
  // expect a LegacyDatabase as its record.
  ReadValue(d.database.*Field, v, at);
}

constexpr Member<LegacyDescription> kDocumentMembers[] = {
    {"param_patterns", ReadDatabaseField<&LegacyDatabase::param_patterns>},
    {"func_dict", ReadDatabaseField<&LegacyDatabase::func_dict>},
    {"domain_map", ReadDatabaseField<&LegacyDatabase::domain_map>},
    {"rules", ReadDatabaseField<&LegacyDatabase::rules>},
    {"groups", ReadDatabaseField<&LegacyDatabase::groups>},
    {"letter_map", ReadDatabaseField<&LegacyDatabase::letter_map>},
    {"func_dict_extra", ReadDatabaseField<&LegacyDatabase::func_dict_extra>},
    {"fp_table", ReadDatabaseField<&LegacyDatabase::fp_table>},
    {"db_sig", ReadDatabaseField<&LegacyDatabase::db_sig>},
    {"target_set", ReadDatabaseField<&LegacyDatabase::target_set>},
    {"scripts", ReadField<&LegacyDescription::scripts>},
    {"whitelists", ReadField<&LegacyDescription::whitelists>},
};

}  // namespace

// =============================================================================================
// API
// =============================================================================================

LegacyDescription ReadLegacyDocument(const json::Json &doc) {
  // Filled locally and returned only when every member was read; an error leaves by exception, so
  // callers never get a half-read description.
  LegacyDescription d;
  ReadMembers<LegacyDescription>(d, doc, "", kDocumentMembers);
  return d;
}

LegacyDescription ParseLegacyDescription(std::string_view json_text) {
  return ReadLegacyDocument(json::Parse(json_text, "not a JSON document"));
}

LegacyDescription ReadLegacyDescription(const std::string &path) {
  // The try covers reading the file as well as parsing it, and puts the path before the message of
  // either: "d.json: /rules/0/rule_idd: unknown member". Fail throws, which is why no return
  // follows the handler.
  try {
    return ParseLegacyDescription(ReadFile(path));
  } catch (const std::runtime_error &e) {
    Fail(path + ": " + e.what());
  }
}

}  // namespace zelt::rules
