/*
 * Runs the inspect subcommand on files that the project's own writers produce and compares its
 * JSON, text, exit status and error lines with what the writers were given. Most tests share one
 * pattern: write a rule set into the fixture's temporary directory, inspect a file or the whole
 * directory, then read the parsed document. The damage tests start from good bytes, change them at
 * computed offsets and expect a named check with a file offset. Those offsets repeat the binary
 * layouts by hand, so a change of format has to be followed here too.
 */
#include "rules/inspect_command.h"

#include <gtest/gtest.h>
#include <hs/hs_compile.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/combined_format.h"
#include "rules/combined_db_writer.h"
#include "rules/file_bytes.h"
#include "rules/inspect_json.h"
#include "rules/inspect_text.h"
#include "rules/legacy_db_writer.h"
#include "rules/legacy_description.h"
#include "rules/whitelist_writer.h"
#include "testing/engine_fixture.h"
#include "testing/quiet_twins.h"
#include "testing/program_run.h"
#include "testing/temp_dir.h"
#include "util/coding.h"

namespace zelt::rules {
namespace {

using zelt::testing::TempDir;

// ---------------------------------------------------------------------------------------------
// Running the subcommand
// ---------------------------------------------------------------------------------------------

struct CommandRun {
  // 0 when the input was read, 1 when a file was refused or could not be opened, 2 for wrong
  // arguments; InspectUsageTest and the damage tests pin these values.
  int status;
  std::string out;
  // Lines here begin with "zelt_rules: " and the path; a run that meets no trouble is expected to
  // leave it empty.
  std::string err;
};

// Runs the command inside the test process with string streams in place of the standard ones. The
// command expects its own name as the first argument, so "inspect" is put in front; callers pass
// only what follows it, and args is taken by value because of that insertion.
CommandRun Inspect(std::vector<std::string> args) {
  args.insert(args.begin(), "inspect");
  std::ostringstream out;
  std::ostringstream err;
  const int status = zelt::rules::Inspect(args, out, err);
  return {status, out.str(), err.str()};
}

// The status check is an EXPECT, so a wrong status is recorded with the error text and parsing
// still goes on. Output that is not JSON makes Json::parse throw, which fails the test.
Json InspectJson(const std::string &path, int expected_status = 0) {
  const CommandRun run = Inspect({path, "--json"});
  EXPECT_EQ(run.status, expected_status) << run.err;
  return Json::parse(run.out);
}

// For lists whose order a test does not want to fix, such as option names and targets. Repeats
// collapse in the set, so it shows which values occur, not how often; an element of another type
// makes get<T> throw.
template <typename T>
std::set<T> AsSet(const Json &items) {
  std::set<T> s;
  for (const Json &i : items) s.insert(i.get<T>());
  return s;
}

// ---------------------------------------------------------------------------------------------
// Descriptions
// ---------------------------------------------------------------------------------------------

constexpr char kLegacyJson[] = R"({
  "db_sig": 7,
  "func_dict": {
    "eval": {"call_code": "e", "marker": "+", "param_check": 6},
    "mail": {"call_code": "m", "marker": " ", "param_check": 0}
  },
  "letter_map": {"e": "eval", "m": "mail"},
  "func_dict_extra": ["assert"],
  "domain_map": ["evil.example"],
  "target_set": [".php", "/etc/passwd"],
  "param_patterns": [{"pattern": {"regex": "^http", "options": ["CASELESS"]}, "rce_mark": 1}],
  "rules": [
    {"rule_id": 1001, "rule_info": "eval after fetch", "rule_level": 2, "rule_kind": 1,
     "rule_flags": 1,
     "flow_pattern": {"regex": "e\\|(x)f", "options": ["ANCHORED", "CASELESS"], "study": true},
     "match_mode": 0,
     "match2": {"match_kind": 1, "text": "http://"},
     "fp_table": {"keys": [{"key": "***",
                            "entries": [{"value_class": "A", "flow_pattern": "^$"}]}]}},
    {"rule_id": 1002, "rule_info": "mail", "prefix": "m|", "match_mode": 1, "mail_check": 1,
     "func_filter": ["mail"], "use_func_filter": 1},
    {"rule_id": 1003, "first_char": "e", "match_mode": 2}
  ],
  "groups": [
    {"group_id": 0, "group_name": "general", "group_default": 1, "members": [1001, 1002]},
    {"group_id": 5, "group_name": "eval", "members": [1003]}
  ],
  "scripts": [
    {"key": "/var/www/a.php", "base": "a",
     "rules": [{"rule_id": 5001, "first_char": "w", "match_mode": 2}]},
    {"key": "*", "base": "star", "rules": []}
  ],
  "whitelists": [
    {"path": "rules_whitelist", "version": 4,
     "entries": [{"name": "/var/www/a.php", "ids": [1001, 7]}, {"name": "", "ids": [1003]}]}
  ]
})";

// gtest builds a new fixture for each TEST_F, so the tests cannot see each other's files and may
// reuse names such as "combined" and "damaged".
class InspectTest : public ::testing::Test {
 protected:
  // Writes the kLegacyJson rule set. Tests that read the .rulesdump, .slistdump or .sruledump
  // files need mapped left at true. The path returned is the arena dump .rules in either case.
  std::string WriteLegacy(bool mapped = true) {
    zelt::testing::WriteLegacyFiles(zelt::rules::ParseLegacyDescription(kLegacyJson),
                                    dir_.path(), mapped);
    return dir_.File(".rules");
  }

  TempDir dir_;
};

// The sample for the combined format. The tests below repeat its ids, bits and names literally, so
// a value changed here must be changed in their expectations as well.
zelt::rules::CombinedDatabase CombinedSample() {
  using namespace zelt::testing;
  CombinedDatabase db;
  // Negative, so a reader that took the signature as unsigned would not give -3 back.
  db.db_sig = -3;
  db.state_words = 2;
  db.confirm_base = 100;
  // Bits are chosen on both sides of the 64-bit boundary. With state_words 2 the set has 128 bits:
  // 1 lies in the first word, 70 is bit 6 of the second, and the chain mask below uses 127, the
  // last one.
  db.initial_state = CombinedBits({1, 70});
  // Scanners are tied to their users by name: "flow" is named again by eval.flow_scanner and
  // "exclude" by db.exclude_scanner. "flow" comes first, and the tests look for it at index 0 of
  // the document's scanners.
  db.scanners = {{"flow", {{"eval", 5, 0}}}, {"exclude", {{"^/usr/", 0, 0}}}};
  db.exclude_scanner = "exclude";
  CombinedFunctionRule eval = MakeFunctionRule("eval", 'e', kPdFlagReported | kPdFlagScanFlow);
  eval.flow_scanner = "flow";
  eval.filters = {MakeFilter(66, CombinedBits({5, 64}))};
  CombinedChain chain;
  chain.chain_id = 11;
  chain.chain_kind = 1;
  chain.chain_level = 2;
  // Both chains carry the same group, 3 with default 0, so the document must merge them into one
  // group entry that lists chains 11 and 12.
  chain.group = CombinedGroup{3, 0};
  chain.chain_name = "first";
  chain.mask = CombinedBits({5, 127});
  // Only the id, group and mask are set; the other fields keep their defaults.
  CombinedChain other;
  other.chain_id = 12;
  other.group = CombinedGroup{3, 0};
  other.mask = CombinedBits({1});
  eval.chains = {chain, other};
  db.function_rules = {eval, MakeFunctionRule("mail", 'm', kPdFlagMail)};
  // The mode rule is held apart from function_rules. No rinit rule is set, so the document must
  // show that one as null.
  db.mode_rule = MakeFunctionRule("fopen", 'f', kPdFlagOpenMode);
  return db;
}

// Finds a rule by id rather than by position. The pointer leads into the array passed in, so the
// document must outlive it; null means no rule has the id. Elements are read through a const
// reference, so each must have a "rule_id".
const Json *Rule(const Json &rules, uint64_t id) {
  for (const Json &r : rules) {
    if (r["rule_id"].get<uint64_t>() == id) return &r;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Round trips: what the writer was told comes back from the file
// ---------------------------------------------------------------------------------------------

TEST_F(InspectTest, LegacyDatabaseInBothFormsGivesBackItsDescription) {
  // One description gives both forms, so one set of expectations serves the two files and only
  // "kind" may differ between them.
  WriteLegacy();
  for (const char *name : {".rules", ".rulesdump"}) {
    SCOPED_TRACE(name);
    const Json doc = InspectJson(dir_.File(name));
    // name is a char pointer; wrapping the literal in std::string makes this compare text instead
    // of addresses.
    EXPECT_EQ(doc["kind"], name == std::string(".rules") ? "arena_dump" : "mapped_dump");
    const Json &db = doc["content"];
    ASSERT_EQ(db["type"], "legacy_database");
    EXPECT_EQ(db["db_sig"], 7);

    std::vector<uint64_t> ids;
    for (const Json &r : db["rules"]) ids.push_back(r["rule_id"].get<uint64_t>());
    // Compared as a vector, so the order of the description must survive, not only the ids.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1001, 1002, 1003}));

    const Json &r1 = *Rule(db["rules"], 1001);
    EXPECT_EQ(r1["rule_info"], "eval after fetch");
    EXPECT_EQ(r1["rule_level"], 2);
    EXPECT_EQ(r1["rule_kind"], 1);
    // The description's rule_flags value of 1 comes back as the name of that bit.
    EXPECT_EQ(r1["flags"], Json::parse(R"(["target_check"])"));
    const Json &flow = r1["match"]["flow_pattern"];
    EXPECT_EQ(r1["match"]["mode"], "pattern");
    EXPECT_EQ(flow["kept"], "compiled pattern only, no source");
    EXPECT_EQ(AsSet<std::string>(flow["options"]), (std::set<std::string>{"ANCHORED", "CASELESS"}));
    // The regex is e\|(x)f: the bar is escaped and therefore literal, and (x) is the single
    // capturing group, hence 1.
    EXPECT_EQ(flow["capture_count"], 1);
    EXPECT_EQ(flow["studied"], true);
    EXPECT_EQ(r1["conditions"]["match2"]["text"], "http://");
    EXPECT_EQ(r1["fp_table"]["keys"][0]["key"], "***");
    // The entry was described with the pattern ^$, which accepts an empty value; the document
    // states that as a property of the entry.
    EXPECT_EQ(r1["fp_table"]["keys"][0]["entries"][0]["empty_values_only"], true);

    const Json &r2 = *Rule(db["rules"], 1002);
    EXPECT_EQ(r2["match"]["mode"], "prefix");
    EXPECT_EQ(r2["match"]["prefix"], "m|");
    EXPECT_EQ(r2["conditions"]["mail_check"], 1);
    EXPECT_EQ(r2["conditions"]["func_filter"]["functions"], Json::parse(R"(["mail"])"));
    EXPECT_EQ((*Rule(db["rules"], 1003))["match"]["first_char"], "e");

    ASSERT_EQ(db["groups"].size(), 2u);
    EXPECT_EQ(db["groups"][0]["group_name"], "general");
    EXPECT_EQ(db["groups"][0]["group_default"], 1);
    EXPECT_EQ(db["groups"][0]["members"], Json::parse("[1001, 1002]"));
    EXPECT_EQ(db["groups"][1]["group_id"], 5);
    EXPECT_EQ(db["groups"][1]["members"], Json::parse("[1003]"));

    // The description's call_code appears under "letter" here, the same word letter_map uses, so
    // the two tables can be compared by eye.
    EXPECT_EQ(db["func_dict"], Json::parse(R"([
        {"name": "eval", "letter": "e", "marker": "+", "param_check": 6},
        {"name": "mail", "letter": "m", "marker": " ", "param_check": 0}])"));
    EXPECT_EQ(db["letter_map"], Json::parse(R"([{"letter": "e", "function": "eval"},
                                                {"letter": "m", "function": "mail"}])"));
    EXPECT_EQ(db["func_dict_extra"], Json::parse(R"(["assert"])"));
    EXPECT_EQ(db["domains"], Json::parse(R"(["evil.example"])"));
    EXPECT_EQ(AsSet<std::string>(db["targets"]), (std::set<std::string>{".php", "/etc/passwd"}));
    ASSERT_EQ(db["param_patterns"].size(), 1u);
    EXPECT_EQ(db["param_patterns"][0]["rce_mark"], 1);
    // pcre_fullinfo reports a pattern that starts with ^ as anchored.
    EXPECT_EQ(AsSet<std::string>(db["param_patterns"][0]["pattern"]["options"]),
              (std::set<std::string>{"CASELESS", "ANCHORED"}));
  }
}

TEST_F(InspectTest, DirectoryListsEveryFileOfTheLayoutAndEachIsInspected) {
  WriteLegacy();
  zelt::rules::WriteCombinedDatabase(CombinedSample(), dir_.File(".rules.v2"));
  // Adds the exclusion list pd-combined-compiled, which the legacy writer's set would otherwise
  // lack in the list of expected names.
  zelt::testing::InstallExclusionPattern(dir_.path(), "^/tmp/");
  const Json doc = InspectJson(dir_.path());
  std::map<std::string, Json> by_name;
  for (const Json &f : doc["files"]) {
    const std::string path = f["path"].get<std::string>();
    // Cuts the directory and its separator off the path: with a directory of "/tmp/x", 6
    // characters, substr(7) turns "/tmp/x/.rules" into ".rules". Files below the scripts directory
    // keep that part of their name.
    by_name[path.substr(dir_.path().size() + 1)] = f;
    EXPECT_FALSE(f.contains("error")) << path;
  }
  // The two described scripts have the bases "a" and "star", and each base gives an .srule file
  // and its mapped twin, beside the index in its two forms.
  const std::string scripts = "phpvarnok.compiled.rules/";
  for (const std::string &name : std::vector<std::string>
       {".rules.v2", ".rules", ".rulesdump", "rules_whitelist", "pd-combined-compiled",
        scripts + "autorules.slist", scripts + "autorules.slistdump", scripts + "a.srule",
        scripts + "a.sruledump", scripts + "star.srule", scripts + "star.sruledump"}) {
    // count() is used because operator[] on the map would insert an empty entry for a missing name
    // and hide its absence.
    EXPECT_TRUE(by_name.count(name)) << name;
  }
  EXPECT_EQ(by_name[".rules.v2"]["kind"], "combined_database");
  EXPECT_EQ(by_name["pd-combined-compiled"]["kind"], "exclusion_list");
  // The installed pattern starts with ^. PCRE reports no fixed first character for an anchored
  // pattern, so the field is null although "/" is plainly the first literal.
  EXPECT_EQ(by_name["pd-combined-compiled"]["pattern"]["first_char"], nullptr);

  const Json &index = by_name[scripts + "autorules.slistdump"]["content"];
  // The expected index starts with "*", while the description lists /var/www/a.php first. This
  // agrees with byte order, where '*' is 0x2A and '/' is 0x2F, so the index cannot be compared
  // with the description's sequence.
  EXPECT_EQ(index["type"], "script_index");
  EXPECT_EQ(index["scripts"], Json::parse(R"([{"key": "*", "base": "star"},
                                              {"key": "/var/www/a.php", "base": "a"}])"));
  const Json &a = by_name[scripts + "a.srule"]["content"];
  EXPECT_EQ(a["type"], "script_rules");
  ASSERT_EQ(a["rules"].size(), 1u);
  EXPECT_EQ(a["rules"][0]["rule_id"], 5001);
  // A script described with an empty rule list still has its file, which must read as zero rules
  // and not as an error.
  EXPECT_EQ(by_name[scripts + "star.srule"]["content"]["rules"].size(), 0u);

  const Json &wl = by_name["rules_whitelist"];
  EXPECT_EQ(wl["api_version"], 4);
  // Identifiers keep the order they were written in: 1001 stays before 7.
  EXPECT_EQ(wl["entries"], Json::parse(R"([{"name": "/var/www/a.php", "ids": [1001, 7]},
                                           {"name": "", "ids": [1003]}])"));
}

TEST_F(InspectTest, CombinedDatabaseGivesBackHeaderRulesChainMasksAndGroups) {
  zelt::rules::WriteCombinedDatabase(CombinedSample(), dir_.File(".rules.v2"));
  const Json doc = InspectJson(dir_.File(".rules.v2"));
  ASSERT_EQ(doc["kind"], "combined_database");
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_EQ(doc["header"]["db_sig"], -3);
  EXPECT_EQ(doc["header"]["state_words"], 2);
  EXPECT_EQ(doc["header"]["confirm_base"], 100);
  EXPECT_EQ(doc["header"]["initial_bits"], Json::parse("[1, 70]"));
  EXPECT_EQ(doc["scanners"].size(), 2u);
  // "info" is there only when the scanning library accepts the scanner;
  // ACombinedScannerTheLibraryRefusesIsDescribedAndReported checks the opposite case.
  EXPECT_TRUE(doc["scanners"][0].contains("info"));
  EXPECT_EQ(doc["mode_rule"]["name"], "fopen");
  EXPECT_EQ(doc["mode_rule"]["flags"], Json::parse(R"(["open_mode"])"));
  EXPECT_EQ(doc["rinit_rule"], nullptr);

  ASSERT_EQ(doc["function_rules"].size(), 2u);
  const Json &eval = doc["function_rules"][0];
  EXPECT_EQ(eval["name"], "eval");
  EXPECT_EQ(eval["letter"], "e");
  EXPECT_EQ(eval["flags"], Json::parse(R"(["reported", "scan_flow"])"));
  // A rule refers to its scanner by file offset, so the link is checked against the offset listed
  // for the first scanner; a use left unset, like "param", is null.
  EXPECT_EQ(eval["scanners"]["flow"], doc["scanners"][0]["offset"]);
  EXPECT_EQ(eval["scanners"]["param"], nullptr);
  EXPECT_EQ(eval["filters"], Json::parse(R"([{"target_bit": 66, "mask": [5, 64]}])"));
  ASSERT_EQ(eval["chains"].size(), 2u);
  // The whole object is compared, so any key added to a chain's output makes this fail until it is
  // listed here too.
  EXPECT_EQ(eval["chains"][0], Json::parse(R"({"chain_id": 11, "chain_kind": 1,
      "chain_level": 2, "chain_name": "first", "group": {"group_id": 3, "group_default": 0},
      "mask": [5, 127]})"));
  EXPECT_EQ(eval["chains"][1]["mask"], Json::parse("[1]"));
  EXPECT_EQ(doc["function_rules"][1]["flags"], Json::parse(R"(["mail"])"));
  // Groups are gathered from the chains of the function rules: chains 11 and 12 name the same
  // group and end up in one entry, in chain order.
  EXPECT_EQ(doc["groups"], Json::parse(R"([{"group_id": 3, "group_default": 0,
                                             "chains": [11, 12]}])"));
}

TEST_F(InspectTest, WhitelistsAreListedAsTheLibraryListsThem) {
  using zelt::rules::WhitelistEntry;
  // Covers a 0 among the identifiers, an entry with none, and an empty name. The cases differ on
  // the 0: the version 3 listing drops it, giving [5, 9], and version 4 keeps [5, 0, 9]. The entry
  // without identifiers stands in the middle on purpose, since a version 4 file that ends in one
  // is refused, as the damage test shows.
  const std::vector<WhitelistEntry> entries = {{"/a.php", {5, 0, 9}}, {"/b.php", {}},
                                               {"", {77}}};
  const struct {
    const char *name;
    std::string bytes;
    const char *expected;
  } cases[] = {
      {"v3", zelt::rules::WhitelistV3File(entries),
       R"([{"name": "/a.php", "ids": [5, 9]}, {"name": "/b.php", "ids": []},
           {"name": "", "ids": [77]}])"},
      {"v4", zelt::rules::WhitelistV4File(entries),
       R"([{"name": "/a.php", "ids": [5, 0, 9]}, {"name": "/b.php", "ids": []},
           {"name": "", "ids": [77]}])"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    zelt::rules::WriteWhitelistFile(dir_.File(c.name), c.bytes);
    const Json doc = InspectJson(dir_.File(c.name));
    EXPECT_EQ(doc["kind"], "whitelist");
    EXPECT_EQ(doc["entries"], Json::parse(c.expected));
    const std::string listing = doc["listing"].get<std::string>();
    // rfind with position 0 can match only at the start, so this is a test for a prefix; the
    // version number after it is left open.
    EXPECT_EQ(listing.rfind("---\n# API_VER: ", 0), 0u) << listing;
    EXPECT_TRUE(listing.ends_with("...\n")) << listing;
  }
}

// A set compiled by the tool, with a whitelist of each version whose names put the version 4
// identifiers at every offset modulo 4, inspected by two processes of the tool: the output is
// the same both times (the reader's buffer lies elsewhere in each process), and a file the tool
// wrote is never called badly padded.
TEST_F(InspectTest, CompiledWhitelistsInspectAlikeInEveryProcess) {
  // ZELT_BUILD_DIR comes from the build, and the zelt_rules program must already be built there,
  // because this test starts real processes instead of calling the command in its own.
  const std::string tool = std::string(ZELT_BUILD_DIR) + "/zelt_rules";
  WriteFile(dir_.File("rules.json"), R"({"format": 1, "whitelists": [
    {"path": "rules_whitelist", "version": 4, "entries": [
      {"name": "/a.php", "ids": [10001]}, {"name": "/bb.php", "ids": [10002, 10003]},
      {"name": "/ccc.php", "ids": [10004]}, {"name": "/dddd.php", "ids": [10005]},
      {"name": "", "ids": [77]}]},
    {"path": "applications/shop_rules_whitelist", "version": 3, "entries": [
      {"name": "/srv/shop.php", "ids": [10006, 10007]}, {"name": "", "ids": [78]}]}]})");
  const std::string set = dir_.File("set");
  TempDir scratch;  // what the runs write
  const zelt::testing::ProgramRun compiled = zelt::testing::RunProgram(
      tool, {"compile", dir_.File("rules.json"), "-o", set}, scratch.path());
  // Fatal, since every case below reads the compiled set.
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  // Two single files, one for each version, and then the directory that holds them. The line
  // expected for the directory, 10005, comes from the whitelist at its top, so the files' listings
  // must appear in the directory's output too.
  const struct {
    std::string target;
    const char *listed;  // a line every listing of the target holds
  } cases[] = {
      {set + "/rules_whitelist", "- 10003"},
      {set + "/applications/shop_rules_whitelist", "- 10007"},
      {set, "- 10005"},
  };
  for (const auto &c : cases) {
    for (const char *format : {"", "--json"}) {
      SCOPED_TRACE(c.target + " " + format);
      std::vector<std::string> args = {"inspect", c.target};
      // An empty format stands for text output and must not reach the tool as an empty argument,
      // which would count as a second path.
      if (*format != '\0') args.push_back(format);
      const zelt::testing::ProgramRun first = zelt::testing::RunProgram(tool, args, scratch.path());
      const zelt::testing::ProgramRun second = zelt::testing::RunProgram(tool, args, scratch.path());
      ASSERT_EQ(first.status, 0) << first.err;
      EXPECT_EQ(first.out, second.out);
      // Searches the entire output, so new wording that uses "padding" for a harmless remark would
      // fail here.
      EXPECT_EQ(first.out.find("padding"), std::string::npos) << first.out;
      // Holds for --json as well, because that document carries the same listing as a string and
      // escaping leaves "- 10003" unchanged.
      EXPECT_NE(first.out.find(c.listed), std::string::npos) << first.out;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Recognition by bytes
// ---------------------------------------------------------------------------------------------

TEST_F(InspectTest, KindIsToldByTheBytesNotTheName) {
  WriteLegacy();
  zelt::rules::WriteCombinedDatabase(CombinedSample(), dir_.File("combined"));
  namespace fs = std::filesystem;
  const struct {
    const char *from;
    const char *misleading;
    const char *kind;
  } cases[] = {
      {".rules", "rules_whitelist.v2", "arena_dump"},
      {"combined", "x.srule", "combined_database"},
      {"rules_whitelist", ".rules.v2", "whitelist"},
      {"phpvarnok.compiled.rules/autorules.slist", ".rulesdump", "arena_dump"},
  };
  // The copies need a directory of their own: .rulesdump already exists in dir_, and copy_file
  // throws when its target exists.
  TempDir other;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.misleading);
    fs::copy_file(dir_.File(c.from), other.File(c.misleading));
    const Json doc = InspectJson(other.File(c.misleading));
    EXPECT_EQ(doc["kind"], c.kind);
  }
  // The database and the script index are both arena dumps, so "kind" cannot tell them apart; the
  // type of the content must do it.
  EXPECT_EQ(InspectJson(other.File("rules_whitelist.v2"))["content"]["type"], "legacy_database");
  EXPECT_EQ(InspectJson(other.File(".rulesdump"))["content"]["type"], "script_index");
}

// ---------------------------------------------------------------------------------------------
// Damaged files
// ---------------------------------------------------------------------------------------------

// The file offset of the db_root of a mapped legacy dump: slot 0 holds its absolute address for
// an arena at mmap_ptr + 32, which is file offset 32.
uint64_t MappedRootOffset(const std::string &bytes) {
  // Addresses in a mapped dump count from mmap_ptr, the address meant for file byte 0, so
  // subtracting it gives a file offset. Say mmap_ptr is 0x10000: 0x10100 at byte 56 puts the slot
  // table at 0x100, and 0x10200 in its first slot puts the root at 0x200. Nothing is checked here,
  // so the bytes must come from an undamaged dump.
  const uint64_t mmap_ptr = DecodeFixed64(bytes.data() + 8);
  const uint64_t table = DecodeFixed64(bytes.data() + 32 + 24) - mmap_ptr;
  return DecodeFixed64(bytes.data() + table) - mmap_ptr;
}

TEST_F(InspectTest, DamagedFilesNameTheFailedCheckAndItsOffset) {
  using zelt::rules::ReadFile;
  WriteLegacy();
  zelt::rules::WriteCombinedDatabase(CombinedSample(), dir_.File("combined"));
  zelt::testing::InstallExclusionPattern(dir_.path(), "^/tmp/");
  const std::string dump = ReadFile(dir_.File(".rules"));
  const std::string mapped = ReadFile(dir_.File(".rulesdump"));
  const std::string combined = ReadFile(dir_.File("combined"));
  const uint64_t relocs = DecodeFixed64(dump.data() + 13);
  // The dump's header takes 21 bytes: the tag, 8 bytes of data size at 1, the checksum at 9 and
  // the relocation count at 13. Entries of 16 bytes follow, then the data; with 4 entries the data
  // starts at 21 + 64 = 85.
  const uint64_t data_at = 21 + 16 * relocs;
  // A case below overwrites entry 3, which exists only if there are at least four.
  ASSERT_GT(relocs, 3u);

  // Overwrites bytes in place in a copy, so the file keeps its length and the good bytes stay
  // usable for the next case. A literal passed as the value ends at its first NUL, which is why
  // zero bytes are passed as a std::string with a count.
  const auto with = [](std::string bytes, uint64_t at, std::string_view value) {
    bytes.replace(at, value.size(), value);
    return bytes;
  };
  const auto word = [](uint64_t v) {
    std::string s(8, '\0');
    EncodeFixed64(s.data(), v);
    return s;
  };
  const struct {
    const char *name;
    std::string bytes;
    // The check that must refuse the file, and it must be the first to do so: the dump with a bad
    // entry 3 has to fail as "relocation" and not as "checksum".
    const char *check;
    // Where the failed check looks, which need not be the changed byte. A damaged data byte is
    // reported at 9, the checksum field, and a bad rule_list at the root that holds it. The sum 4
    // + 2 + 7 + 1 + 4 = 18 is the second version 4 entry: file header, name length, "/a.php" with
    // its NUL, count byte and one identifier. For version 3, 4 + 4228 is the second record.
    uint64_t offset;
  } cases[] = {
      {"dump cut in its header", dump.substr(0, 15), "header", 0},
      {"dump cut in its data", dump.substr(0, data_at + 10), "data", data_at},
      {"dump with a flipped tag", with(dump, 0, "\x1d"), "tag", 0},
      {"dump with a damaged data byte",
       with(dump, data_at + 100, std::string(1, static_cast<char>(dump[data_at + 100] ^ 0x40))),
       "checksum", 9},
      {"dump whose entry 3 points past the arena",
       with(dump, 21 + 16 * 3, word(DecodeFixed64(dump.data() + 1))), "relocation", 21 + 16 * 3},
      {"mapped dump cut short", mapped.substr(0, mapped.size() - 9), "data_size", 24},
      {"mapped dump with a flipped tag", with(mapped, 0, "\x1d"), "tag", 0},
      {"mapped dump whose rule_list leaves the arena",
       with(mapped, MappedRootOffset(mapped) + 96, word(0x10)), "rule_list",
       MappedRootOffset(mapped)},
      {"combined cut in its header", combined.substr(0, 60), "header", 0},
      {"combined with a flipped magic", with(combined, 1, "\x37"), "magic", 0},
      {"combined with no state words", with(combined, 20, std::string(4, '\0')), "state_words",
       20},
      {"exclusion list cut short", ReadFile(dir_.File("pd-combined-compiled")).substr(0, 70),
       "pattern", 0},
      {"version 4 whitelist whose second entry runs past the end",
       zelt::rules::WhitelistHeader(4) + zelt::rules::WhitelistV4Entry("/a.php", {1}) +
           zelt::rules::WhitelistV4RawEntry(40, "/b.php", 0, {}),
       "v4_entry", 4 + 2 + 7 + 1 + 4},
      {"version 3 whitelist of a partial record",
       zelt::rules::WhitelistV3File({{"/a.php", {1}}}) + "xx", "v3_size", 4 + 4228},
      {"version 3 whitelist whose first name fills its field",
       zelt::rules::WhitelistV3File({{"/a.php", {1}}, {std::string(4096, 'n'), {2}}, {"", {3}}}),
       "v3_name", 4 + 4228},
      {"version 4 whitelist whose second name has no NUL",
       zelt::rules::WhitelistHeader(4) + zelt::rules::WhitelistV4Entry("/a.php", {1}) +
           zelt::rules::WhitelistV4RawEntry(6, "/b.php", 1, {2}),
       "v4_entry", 4 + 2 + 7 + 1 + 4},
      {"version 4 whitelist ending in a count byte of 0",
       zelt::rules::WhitelistV4File({{"/a.php", {1}}, {"/b.php", {}}}), "v4_entry",
       4 + 2 + 7 + 1 + 4},
      {"21 zero bytes, an arena dump header's size with no data", std::string(21, '\0'), "kind",
       0},
      {"bytes of no known kind", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), "kind", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("damaged");
    zelt::rules::WriteFile(path, c.bytes);
    const CommandRun run = Inspect({path, "--json"});
    EXPECT_EQ(run.status, 1);
    // A refused file still yields a JSON document on standard output, with the failure under
    // "error"; the error stream repeats it for people.
    const Json doc = Json::parse(run.out);
    ASSERT_TRUE(doc.contains("error")) << run.out;
    EXPECT_EQ(doc["error"]["check"], c.check) << run.out;
    EXPECT_EQ(doc["error"]["offset"], c.offset) << run.out;
    // Check and offset must agree in both outputs. Only the part before the reason is fixed, for
    // example "header at offset 0: ", so the reason may be reworded freely.
    const std::string expected = "zelt_rules: " + path + ": " + c.check + " at offset " +
                                 std::to_string(c.offset) + ": ";
    EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
  }
}

// A script pattern is matched without its pcre_extra, so the loader never checks the extra a
// rule stores for it: inspect must not hand that pointer to PCRE either. One changed byte of the
// pointer in a mapped dump is read as the matcher reads it, never followed.
TEST_F(InspectTest, AScriptPatternIsReadWithoutTheExtraTheLoaderNeverChecks) {
  zelt::testing::WriteLegacyFiles(zelt::rules::ParseLegacyDescription(R"({
    "rules": [{"rule_id": 77, "first_char": "e", "match_mode": 2, "script_match_kind": 2,
               "script_pattern": {"regex": "\\.php$", "study": true}}],
    "groups": [{"group_id": 0, "group_name": "g", "members": [77]}]})"),
                                  dir_.path(), true);
  std::string mapped = zelt::rules::ReadFile(dir_.File(".rulesdump"));
  const uint64_t mmap_ptr = DecodeFixed64(mapped.data() + 8);
  // The word at 96 in the root is the address of the rule list, whose first record is the only
  // rule described, so no index is needed.
  const uint64_t rule = DecodeFixed64(mapped.data() + MappedRootOffset(mapped) + 96) - mmap_ptr;
  const uint64_t extra_at = rule + 280 + 24;
  // Guards the fixed offset: the pattern was studied, so a zero here would mean that the layout
  // moved and the loop below was changing some other field.
  ASSERT_NE(DecodeFixed64(mapped.data() + extra_at), 0u) << "the studied pattern has an extra";
  // A very low address, the highest 8-byte aligned one (0xFFFFFFFFFFFFFFF8), and one 4096 bytes
  // past the end of the file's mapping.
  for (const uint64_t bad : {uint64_t{0x10}, ~uint64_t{0} - 7, mmap_ptr + mapped.size() + 4096}) {
    SCOPED_TRACE(bad);
    std::string damaged = mapped;
    EncodeFixed64(damaged.data() + extra_at, bad);
    zelt::rules::WriteFile(dir_.File("damaged"), damaged);
    // Expects status 0: the changed pointer must not get the file refused, and the pattern must
    // still be described in full.
    const Json doc = InspectJson(dir_.File("damaged"));
    const Json &script = doc["content"]["rules"][0]["conditions"]["script_pattern"];
    EXPECT_TRUE(script["present"].get<bool>()) << doc.dump();
    EXPECT_TRUE(script["options"].is_array()) << doc.dump();
    EXPECT_FALSE(script.contains("error")) << doc.dump();
  }
}

TEST_F(InspectTest, DamagedCombinedRecordsAreNamedAtTheirOffsets) {
  using zelt::rules::CombinedImage;
  // The image records where the builder put its records, so the cases take offsets from it instead
  // of parsing the file again.
  const CombinedImage image = zelt::rules::BuildCombinedImage(CombinedSample());
  const uint64_t eval = image.function_rules[0];
  // The rule holds the offset of its filters, and the first filter starts with its target bit.
  // Writing 1000 there exceeds the 128 bits that two state words give.
  const uint64_t filter = DecodeFixed64(image.bytes.data() + eval + kPdFiltersOffset);
  const uint64_t past_end = image.bytes.size() + 64;
  const struct {
    const char *name;
    // Lambdas without captures convert to this plain function pointer; that is why the offset is
    // handed over as an argument and not captured.
    void (*damage)(CombinedImage &, uint64_t);
    uint64_t at;
    const char *check;
    uint64_t offset;
  } cases[] = {
      {"a filter's target bit outside the set",
       [](CombinedImage &i, uint64_t at) { i.Put32(at, 1000); }, filter, "target_bit", filter},
      {"a listed function rule past the end",
       [](CombinedImage &i, uint64_t at) { i.Put64(kPdFunctionRulesOffset + 8, at); }, past_end,
       "function_rule", past_end},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so damage from one case does not carry over to the next.
    CombinedImage damaged = image;
    c.damage(damaged, c.at);
    damaged.Write(dir_.File("combined"));
    const CommandRun run = Inspect({dir_.File("combined"), "--json"});
    EXPECT_EQ(run.status, 1);
    const Json doc = Json::parse(run.out);
    EXPECT_EQ(doc["error"]["check"], c.check) << run.out;
    EXPECT_EQ(doc["error"]["offset"], c.offset) << run.out;
    // A bad record stops the description before the rules are added, unlike a refused scanner,
    // after which they are still shown.
    EXPECT_FALSE(doc.contains("function_rules"));
  }
}

TEST_F(InspectTest, ACombinedScannerTheLibraryRefusesIsDescribedAndReported) {
  zelt::rules::CombinedImage image = zelt::rules::BuildCombinedImage(CombinedSample());
  image.CorruptScanner("flow");
  image.Write(dir_.File("combined"));
  const CommandRun run = Inspect({dir_.File("combined"), "--json"});
  EXPECT_EQ(run.status, 1);
  const Json doc = Json::parse(run.out);
  // The scanner's failure sets the status and the error, yet the rest of the file is described as
  // usual.
  EXPECT_EQ(doc["function_rules"].size(), 2u);
  EXPECT_EQ(doc["error"]["check"], "scanner");
  EXPECT_EQ(doc["error"]["offset"], image.scanners.at("flow"));
  EXPECT_FALSE(doc["scanners"][0].contains("info"));
  const std::string expected = "scanner at offset " + std::to_string(image.scanners.at("flow")) +
                               ": the scanning library refuses a scanner";
  EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
}

TEST_F(InspectTest, ADamagedFileInADirectoryIsReportedBesideTheOthers) {
  WriteLegacy(false);
  // Replaces the good whitelist with a version 4 header and one more byte. The name length needs
  // two bytes, so the entry at offset 4 cannot be read. The explicit length 5 keeps the NULs, at
  // which the literal would otherwise end.
  zelt::rules::WriteFile(dir_.File("rules_whitelist"), std::string("\x04\0\0\0\x20", 5));
  const CommandRun run = Inspect({dir_.path(), "--json"});
  EXPECT_EQ(run.status, 1);
  const Json doc = Json::parse(run.out);
  int damaged = 0;
  for (const Json &f : doc["files"]) {
    if (f.contains("error")) {
      ++damaged;
      EXPECT_EQ(f["path"], dir_.File("rules_whitelist"));
    } else {
      EXPECT_TRUE(f.contains("content")) << f.dump();
    }
  }
  EXPECT_EQ(damaged, 1);
  EXPECT_GE(doc["files"].size(), 4u);
  // Compared in full, so one damaged file must give exactly one line and the good files none.
  EXPECT_EQ(run.err, "zelt_rules: " + dir_.File("rules_whitelist") +
                         ": v4_entry at offset 4: the entry's name_len runs past the end of the "
                         "file; the reader stops before it\n");
}

// Every file of an installation, cut at many lengths and with single bytes changed all through
// it: each is read or refused with a reason, never read past its bytes (the ASan build runs
// this too).
TEST_F(InspectTest, CutAndChangedFilesAreReadOrRefusedNeverOverrun) {
  WriteLegacy();
  zelt::rules::WriteCombinedDatabase(CombinedSample(), dir_.File(".rules.v2"));
  zelt::testing::InstallExclusionPattern(dir_.path(), "^/tmp/(a|b)+");
  TempDir scratch;
  const std::string path = scratch.File("file");
  for (const std::string &source : LayoutFiles(dir_.path())) {
    SCOPED_TRACE(source);
    const std::string bytes = zelt::rules::ReadFile(source);
    // Spreads about 61 positions over the file whatever its size: 6100 bytes give a step of 100.
    // The minimum of 1 matters for files under 61 bytes, where the division gives 0 and the loops
    // would never advance.
    const uint64_t step = std::max<uint64_t>(1, bytes.size() / 61);
    std::vector<std::string> variants;
    // Starts with the empty file and stops short of the full length, so every cut is a real one.
    for (uint64_t cut = 0; cut < bytes.size(); cut += step) variants.push_back(bytes.substr(0, cut));
    for (uint64_t at = 0; at < bytes.size(); at += step) {
      // 0x01 changes the lowest bit, a small error in a number; 0xFF inverts the whole byte.
      // Neither can leave the byte as it was.
      for (const unsigned char flip : {0x01, 0xFF}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ flip);
        variants.push_back(changed);
      }
    }
    for (const std::string &variant : variants) {
      zelt::rules::WriteFile(path, variant);
      // Calls InspectFile directly, so an exception that escapes it fails the test, and one
      // document serves both ways of printing.
      const Json doc = InspectFile(path);
      // An error is not required, since a changed byte may lie where any value is valid, for
      // instance inside a name.
      if (doc.contains("error")) {
        EXPECT_FALSE(doc["error"]["check"].get<std::string>().empty());
        EXPECT_FALSE(doc["error"]["reason"].get<std::string>().empty());
      }
      // Both forms can be printed from whatever was read.
      EXPECT_FALSE(RenderText(doc).empty());
      // Damaged names may hold bytes that are not UTF-8, on which dump throws by default; the
      // replace handler substitutes them.
      EXPECT_FALSE(doc.dump(-1, ' ', false, Json::error_handler_t::replace).empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Text output and usage
// ---------------------------------------------------------------------------------------------

TEST_F(InspectTest, TextOutputHasTheMainLines) {
  const std::string path = WriteLegacy(false);
  const CommandRun run = Inspect({path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Entries that end in a newline fix the line to its end; those that end in ", " or "size " leave
  // the figures after them open. Fields missing from the description show their defaults: rule
  // 1002 has level 0 and flags 0 with "[-]", and group 5 has default 0.
  for (const std::string &line : std::vector<std::string>{
           path + ": arena dump, ",
           "legacy rules database, db_sig 7\n",
           "rules (3):\n",
           "  rule 1001 level 2 kind 1 type 0 flags 1 [target_check] \"eval after fetch\"\n",
           "    flow: pattern compiled pattern only, no source; size ",
           "    match2: prefix \"http://\" (7 bytes)\n",
           "  rule 1002 level 0 kind 0 type 0 flags 0 [-] \"mail\"\n",
           "    flow: prefix \"m|\" (2 bytes)\n",
           "    flow: first char \"e\" (match_mode 2)\n",
           "  group 0 \"general\" default 1: rules 1001, 1002\n",
           "  group 5 \"eval\" default 0: rules 1003\n",
           "  eval letter \"e\" marker \"+\" param_check 6\n",
           "  \"m\" -> mail\n",
           "domains: evil.example\n",
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

// The helper adds "inspect" itself, so the empty list is the subcommand without a path. Wrong
// usage gives 2, while a path that does not exist is a failure of the input and gives 1.
TEST(InspectUsageTest, ExitStatuses) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"a", "b"}, 2},
      {{"--bogus", "a"}, 2},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"/nonexistent/zelt/file"}, 1},
  };
  for (const auto &c : cases) {
    const CommandRun run = Inspect(c.args);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args);
  }
  // Help that was asked for goes to standard output, not to the error stream.
  EXPECT_NE(Inspect({"--help"}).out.find("usage: zelt_rules inspect FILE|DIR [--json]"),
            std::string::npos);
}

}  // namespace
}  // namespace zelt::rules
