/*
 * Feeds small JSON texts to the legacy description reader and checks either the exact error text
 * or the resulting model. Most refusal cases go through Refusal, which turns the thrown error into
 * a string, so a table row is just an input and its message. Since whole messages are compared,
 * rewording an error or changing how a place is built shows up here. The remaining tests look at
 * parsed values: absent texts and lists, map order, and the file path in errors.
 */
#include "rules/legacy_description.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testing/temp_dir.h"

namespace zelt::rules {
namespace {

// The message a description is refused with ("JSON pointer: reason"); "" when it is read.
std::string Refusal(const std::string &json) {
  // Only runtime_error is turned into a message; an exception of another type escapes and fails
  // the calling test.
  try {
    ParseLegacyDescription(json);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

struct Refused {
  const char *json;
  const char *message;  // the whole error text
};

// Covers the nested records as well as the document itself, so each row also proves that the place
// is carried down through lists, maps and optionals. Rows for records with a required member
// supply it, which leaves "x" as the only fault.
TEST(LegacyDescriptionTest, AnUnknownMemberOfEveryRecordIsRefusedWithItsPlace) {
  const Refused cases[] = {
      {R"({"x": 1})", "/x: unknown member"},
      {R"({"rules": [{"x": 1}]})", "/rules/0/x: unknown member"},
      {R"({"rules": [{"flow_pattern": {"x": 1}}]})", "/rules/0/flow_pattern/x: unknown member"},
      {R"({"rules": [{"match2": {"x": 1}}]})", "/rules/0/match2/x: unknown member"},
      {R"({"rules": [{"match3": {"pattern": {"x": 1}}}]})",
       "/rules/0/match3/pattern/x: unknown member"},
      {R"({"rules": [{"fp_table": {"x": 1}}]})", "/rules/0/fp_table/x: unknown member"},
      {R"({"fp_table": {"keys": [{"key": "k", "x": 1}]}})", "/fp_table/keys/0/x: unknown member"},
      {R"({"groups": [{"x": 1}]})", "/groups/0/x: unknown member"},
      {R"({"param_patterns": [{"x": 1}]})", "/param_patterns/0/x: unknown member"},
      {R"({"func_dict": {"eval": {"x": 1}}})", "/func_dict/eval/x: unknown member"},
      {R"({"scripts": [{"key": "*", "x": 1}]})", "/scripts/0/x: unknown member"},
      {R"({"scripts": [{"key": "*", "rules": [{"x": 1}]}]})",
       "/scripts/0/rules/0/x: unknown member"},
      {R"({"whitelists": [{"path": "p", "x": 1}]})", "/whitelists/0/x: unknown member"},
      {R"({"whitelists": [{"path": "p", "entries": [{"x": 1}]}]})",
       "/whitelists/0/entries/0/x: unknown member"},
  };
  // The input is appended to a failure because the expectation is the same line for all rows.
  for (const Refused &c : cases) EXPECT_EQ(Refusal(c.json), c.message) << c.json;
}

// The rows reach the different readers: objects, lists, maps, texts, integers, booleans,
// characters and PCRE option names. 9223372036854775808 is 2^63, the first value beyond int64_t; 1
// is not taken for true; and "PCRE_FAST" comes back without its prefix because that is cut before
// the lookup.
TEST(LegacyDescriptionTest, ValuesOfTheWrongKindAreRefusedWithTheirPlace) {
  const Refused cases[] = {
      {"[1]", "object expected"},
      {R"({"rules": {}})", "/rules: array expected"},
      {R"({"rules": [1]})", "/rules/0: object expected"},
      {R"({"func_dict": {"eval": 1}})", "/func_dict/eval: object expected"},
      {R"({"letter_map": {"e": 1}})", "/letter_map/e: string expected"},
      {R"({"domain_map": ["a", 1]})", "/domain_map/1: string expected"},
      {R"({"groups": [{"members": [1, "x"]}]})", "/groups/0/members/1: integer expected"},
      {R"({"db_sig": 9223372036854775808})", "/db_sig: out of range"},
      {R"({"rules": [{"flow_pattern": {"study": 1}}]})",
       "/rules/0/flow_pattern/study: true or false expected"},
      {R"({"rules": [{"flow_pattern": {"options": ["CASELESS", 2]}}]})",
       "/rules/0/flow_pattern/options/1: string expected"},
      {R"({"rules": [{"flow_pattern": {"options": ["PCRE_FAST"]}}]})",
       "/rules/0/flow_pattern/options/0: unknown PCRE option \"FAST\""},
      {R"({"func_dict": {"f": {"marker": "ab"}}})", "/func_dict/f/marker: one character expected"},
      {R"({"whitelists": [{"path": "p", "entries": [{"ids": [-1]}]}]})",
       "/whitelists/0/entries/0/ids/0: out of range"},
  };
  for (const Refused &c : cases) EXPECT_EQ(Refusal(c.json), c.message) << c.json;
}

// "key" is required in fp_table keys and in scripts, "path" in whitelists.
TEST(LegacyDescriptionTest, RequiredMembersAndTheWhitelistVersion) {
  EXPECT_EQ(Refusal(R"({"fp_table": {"keys": [{"entries": []}]}})"),
            "/fp_table/keys/0/key: missing");
  EXPECT_EQ(Refusal(R"({"scripts": [{"base": "a"}]})"), "/scripts/0/key: missing");
  EXPECT_EQ(Refusal(R"({"whitelists": [{"version": 4}]})"), "/whitelists/0/path: missing");
  EXPECT_EQ(Refusal(R"({"whitelists": [{"path": "p", "version": 2}]})"),
            "/whitelists/0/version: 3 or 4 expected");
  // Passes because the version defaults to 4 before it is checked.
  EXPECT_EQ(Refusal(R"({"whitelists": [{"path": "p"}]})"), "");
}

// null is an absent text or list; a number or pattern has no null form.
TEST(LegacyDescriptionTest, NullStandsForAnAbsentTextOrList) {
  const LegacyDescription d = ParseLegacyDescription(R"({
    "rules": [{"rule_info": null, "func_filter": null, "match1": {"text": null}}],
    "scripts": [{"key": "*", "base": null, "rules": null}]})");
  // An ASSERT, as the lines below index the first element and must not run on an empty list.
  ASSERT_EQ(d.database.rules.size(), 1u);
  EXPECT_FALSE(d.database.rules[0].rule_info.has_value());
  EXPECT_FALSE(d.database.rules[0].func_filter.has_value());
  EXPECT_FALSE(d.database.rules[0].match1.text.has_value());
  ASSERT_EQ(d.scripts.size(), 1u);
  EXPECT_FALSE(d.scripts[0].base.has_value());
  EXPECT_FALSE(d.scripts[0].rules.has_value());

  // The refused counterparts: text_len and pattern are optional in the model too, but null goes on
  // to the reader of the inner type. param_set is a plain list, not an optional one, so it needs
  // [] to be empty.
  EXPECT_EQ(Refusal(R"({"rules": [{"match1": {"text_len": null}}]})"),
            "/rules/0/match1/text_len: integer expected");
  EXPECT_EQ(Refusal(R"({"rules": [{"match1": {"pattern": null}}]})"),
            "/rules/0/match1/pattern: object expected");
  EXPECT_EQ(Refusal(R"({"rules": [{"param_set": null}]})"), "/rules/0/param_set: array expected");
}

// "z" stands before "a" and "b" before "a", so a container sorted by name would fail this test.
TEST(LegacyDescriptionTest, MapsKeepTheDocumentOrder) {
  const LegacyDescription d = ParseLegacyDescription(
      R"({"letter_map": {"z": "zz", "a": "aa"}, "func_dict": {"b": {}, "a": {"marker": 43}}})");
  ASSERT_EQ(d.database.letter_map.size(), 2u);
  EXPECT_EQ(d.database.letter_map[0], (std::pair<std::string, std::string>{"z", "zz"}));
  EXPECT_EQ(d.database.letter_map[1], (std::pair<std::string, std::string>{"a", "aa"}));
  ASSERT_EQ(d.database.func_dict.size(), 2u);
  EXPECT_EQ(d.database.func_dict[0].first, "b");
  EXPECT_EQ(d.database.func_dict[1].first, "a");
  // 43 is the character code of '+': a char field accepts the number as well as a one-character
  // string.
  EXPECT_EQ(d.database.func_dict[1].second.marker, '+');
}

TEST(LegacyDescriptionTest, AFileNamesItselfInItsErrors) {
  testing::TempDir dir;
  // "rule_idd" is a misspelled rule_id, which must be refused rather than ignored.
  WriteFile(dir.File("d.json"), R"({"rules": [{"rule_idd": 1}]})");
  try {
    ReadLegacyDescription(dir.File("d.json"));
    // Reached only if nothing was thrown; without it, an accepted file would pass the test with no
    // expectation checked.
    FAIL() << "accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), dir.File("d.json") + ": /rules/0/rule_idd: unknown member");
  }
}

}  // namespace
}  // namespace zelt::rules
