// What `zelt_rules compile` refuses and what it warns about in a source that its reader takes:
// names given twice, script bases that share files, condition bits of the combined check, and
// the ids by which verdicts and whitelists know the rules.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rules/combined_db_writer.h"
#include "rules/compile_command.h"
#include "rules/file_bytes.h"
#include "rules/json_reader.h"
#include "rules/rule_source.h"
#include "testing/program_run.h"
#include "testing/temp_dir.h"
#include "zelt/combined.h"
#include "zelt/database.h"
#include "zelt/loader.h"
#include "zelt/settings.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;

using testing::ProgramRun;

// Runs a program of the build; its output goes through files of `scratch`.
ProgramRun RunProgram(const std::string &program, std::vector<std::string> args,
                      const testing::TempDir &scratch, const std::string &opts_dir = "") {
  testing::ProgramOptions options;
  // An empty opts_dir leaves ZELT_OPTS_DIR out of the options, as the compile and inspect runs do.
  // The zelt_flow_check run passes Out() here, because a child process does not share a base
  // directory that this process set with zelt_set_opts_base_dir.
  if (!opts_dir.empty()) options.env["ZELT_OPTS_DIR"] = opts_dir;
  return testing::RunProgram(std::string(ZELT_BUILD_DIR) + "/" + program, args, scratch.path(),
                             options);
}

// Splits at newlines with std::getline, which drops the newline and adds no empty line after a
// final one: "x\n" gives one line, "" gives none, and "a\n\nb" gives three. Expect relies on this
// when it takes a line count of 1 to mean exactly one message.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Walks dir recursively and keeps the regular files as paths relative to dir, so a file in a
// subdirectory appears with that directory in front, while the directory itself is left out. The
// set makes the comparison independent of the order in which the file system lists entries. The
// iterator throws when dir does not exist.
std::set<std::string> FilesUnder(const std::string &dir) {
  std::set<std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).string());
  }
  return files;
}

// A warning and a clean compile both end with status 0 and a written set, so stderr is what tells
// them apart. An error differs in the status and in leaving no output directory at all.
enum class Verdict { kError, kWarning, kClean };

// The strings are borrowed, not owned. Literals are fine, and so is the c_str() of a string that
// outlives the call to Expect. The pointer must not be null even in a clean case, where it is "",
// because Expect builds the expected prefix from it before it looks at the verdict.
struct Case {
  const char *what;
  Verdict verdict;
  // Written as a JSON pointer: array elements go by index from 0, and inside a member name "~"
  // becomes "~0" and "/" becomes "~1". The member "a/b~c" at the top of a source is therefore
  // expected as "/a~1b~0c", while the reason after it shows the name unescaped.
  const char *pointer;   // of the error or of the one warning
  const char *fragment;  // of its reason
  const char *source;
};

// GoogleTest makes a new fixture object for each test, so tests do not share directories. The
// cases of one table do: they reuse one rules.json and one output directory, one after the other.
// What the programs print goes to scratch_, apart from the source and the compiled set in dir_.
class SourceCheckTest : public ::testing::Test {
 protected:
  // The name is fixed, so the source of the next case replaces this one. The returned path serves
  // twice: as the argument of the compile run and as the part of the expected message that follows
  // "zelt_rules: ".
  std::string Source(const std::string &text) {
    WriteFile(dir_.File("rules.json"), text);
    return dir_.File("rules.json");
  }
  // Just the path; nothing here creates the directory. It has to come from the compile run, so
  // that its absence after an error shows that nothing was written.
  std::string Out() const { return dir_.File("out"); }
  ProgramRun Compile(const std::string &source) {
    std::error_code ec;
    // The set of the case before must go first. Left in place, it would make the check for a
    // missing directory fail after an error, and its .rules would satisfy the check for a written
    // set even if this run wrote none. The error_code overload does not throw, and a path that
    // does not exist is no error, which covers the first case of a test.
    fs::remove_all(Out(), ec);
    return RunProgram("zelt_rules", {"compile", source, "-o", Out()}, scratch_);
  }

  // The outcome of compiling the case's source is the one it names; an ASSERT ends this case
  // only.
  void Expect(const Case &c) {
    const std::string source = Source(c.source);
    const ProgramRun run = Compile(source);
    // An example is "zelt_rules: <dir>/rules.json: /rules/1: ". The colon after the pointer makes
    // the place exact: a message about /rules/10 or /rules/1/match1 does not begin with the prefix
    // for /rules/1.
    const std::string place = "zelt_rules: " + source + ": " + c.pointer + ": ";
    const std::vector<std::string> lines = Lines(run.err);
    switch (c.verdict) {
      case Verdict::kError:
        EXPECT_EQ(run.status, 1);
        // This has to be an ASSERT, since lines[0] below would be out of range if nothing was
        // printed. The exact count also means that warnings found ahead of the fault must not be
        // printed: an error stands alone on stderr.
        ASSERT_EQ(lines.size(), 1u) << run.err;
        // With 0 as its position, rfind can match only at the very start, so the result is 0 or
        // npos. A place that turns up later in the line does not count.
        EXPECT_EQ(lines[0].rfind(place, 0), 0u) << run.err;
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << run.err;
        EXPECT_EQ(lines[0].find("warning"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Out()));
        break;
      case Verdict::kWarning:
        EXPECT_EQ(run.status, 0) << run.err;
        // A second warning fails the case as well. A source in the table must therefore cause
        // nothing besides the warning it is about: its other rules need a group, and its whitelist
        // identifiers need a rule or a chain.
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_EQ(lines[0].rfind(place + "warning: ", 0), 0u) << run.err;
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << run.err;
        EXPECT_TRUE(fs::exists(Out() + "/.rules"));
        break;
      case Verdict::kClean:
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(fs::exists(Out() + "/.rules"));
        break;
    }
  }

  testing::TempDir dir_;
  testing::TempDir scratch_;
};

// Each source gives exactly what its case says: one error (status 1, nothing written), one
// warning (status 0, the set written), or nothing at all (the cases next to a fault that are
// not one).
TEST_F(SourceCheckTest, EachSourceGivesItsErrorOrWarningWithItsPlace) {
  // Match id n stands for condition bit 1 << n: id 11 is 0x800, id 3 is 0x8, id 14 is 0x4000.
  // Flags work the same way, so function_flags 4 sets bit 2 and [4, 8] sets bits 2 and 3; a mask
  // of bits 2 and 3 is then met by every call, while one of bits 2 and 20 still needs the
  // scanner's match. The set has 64 x state_words bits, so two words allow bits 0 to 127. Rule id
  // 4294967301 is 2^32 + 5, whose low 32 bits equal the id 5 beside it.
  const Case cases[] = {
      // ---- script bases --------------------------------------------------------------------
      {"two scripts with rules and one base", Verdict::kError, "/scripts/1/base",
       "base \"up\" is already the base of /scripts/0",
       R"({"format": 1, "scripts": [{"key": "/a.php", "base": "up", "rules": []},
                                    {"key": "/b.php", "base": "up", "rules": []}]})"},
      {"a base with a NUL", Verdict::kError, "/scripts/0/base", "cannot hold a NUL character",
       R"({"format": 1, "scripts": [{"key": "/a.php", "base": "up\u0000x", "rules": []}]})"},
      {"bases that differ only in case", Verdict::kWarning, "/scripts/1/base",
       "base \"up\" differs only in case from that of /scripts/0",
       R"({"format": 1, "scripts": [{"key": "/a.php", "base": "Up", "rules": []},
                                    {"key": "/b.php", "base": "up", "rules": []}]})"},
      {"a script without rules shares the files of one with rules", Verdict::kClean, "", "",
       R"({"format": 1, "scripts": [{"key": "/a.php", "base": "up", "rules": []},
                                    {"key": "/b.php", "base": "up"}]})"},

      // ---- names given twice ---------------------------------------------------------------
      {"a function named twice", Verdict::kError, "/func_dict/eval",
       "member \"eval\" given twice in one object",
       R"({"format": 1, "func_dict": {"eval": {"call_code": "e"}, "mail": {"call_code": "m"},
                                      "eval": {"call_code": "f"}}})"},
      {"format given twice", Verdict::kError, "/format", "member \"format\" given twice",
       R"({"format": 1, "format": 1})"},
      {"a member twice deep inside a rule", Verdict::kError, "/rules/1/match1/text",
       "member \"text\" given twice",
       R"({"format": 1, "rules": [{"rule_id": 1}, {"rule_id": 2,
           "match1": {"match_kind": 1, "text": "/etc/", "text_len": 2, "text": "/tmp/"}}],
           "groups": [{"members": [1, 2]}]})"},
      {"a member twice in a whitelist entry", Verdict::kError, "/whitelists/0/entries/1/name",
       "member \"name\" given twice",
       R"({"format": 1, "whitelists": [{"path": "rules_whitelist", "entries": [
           {"name": "/a.php", "ids": []}, {"name": "/b.php", "ids": [], "name": "/c.php"}]}]})"},
      {"a member twice in a combined chain", Verdict::kError,
       "/combined/function_rules/0/chains/1/chain_id", "member \"chain_id\" given twice",
       R"({"format": 1, "combined": {"function_rules": [{"chains": [
           {"chain_id": 1}, {"chain_id": 2, "mask": [1], "chain_id": 3}]}]}})"},
      {"a name with escaped characters twice", Verdict::kError, "/a~1b~0c",
       "member \"a/b~c\" given twice", R"({"format": 1, "a/b~c": 0, "a/b~c": 1})"},
      {"one name in sibling objects and nested arrays", Verdict::kClean, "", "",
       R"({"format": 1, "rules": [{"rule_id": 1, "match1": {"text": "a"}},
                                   {"rule_id": 2, "match1": {"text": "b"}}],
           "groups": [{"group_id": 1, "members": [1]}, {"group_id": 2, "members": [2]}]})"},

      // ---- condition bits of the combined check --------------------------------------------
      {"a flow scanner on the mail bit", Verdict::kError,
       "/combined/scanners/0/patterns/1/id",
       "match id 11 is condition bit 0x800, which is reserved: set by the mail heuristic",
       R"({"format": 1, "combined": {"scanners": [{"name": "s", "patterns": [
           {"expression": "a", "id": 20}, {"expression": "b", "id": 11}]}],
           "function_rules": [{"function_flags": 4, "flow_scanner": "s"}]}})"},
      {"a parameter scanner of the mode rule on a bit copied from function_flags",
       Verdict::kError, "/combined/scanners/1/patterns/0/id",
       "match id 3 is condition bit 0x8, which is reserved: copied from function_flags",
       R"({"format": 1, "combined": {"scanners": [
           {"name": "a", "patterns": [{"expression": "a", "id": 20}]},
           {"name": "b", "patterns": [{"expression": "b", "id": 3}]}],
           "mode_rule": {"function_flags": 32, "param0_scanner": "b"}}})"},
      {"a script scanner of the request rule on the exclusion-test bit", Verdict::kError,
       "/combined/scanners/0/patterns/0/id", "match id 14 is condition bit 0x4000",
       R"({"format": 1, "combined": {"scanners": [{"name": "s", "patterns": [
           {"expression": "a", "id": 14}]}],
           "rinit_rule": {"function_flags": 16, "script_scanner": "s"}}})"},
      {"a confirmation on the exclusion-match bit", Verdict::kError,
       "/combined/confirmations/1/bit",
       "bit 7 is condition bit 0x80, which is reserved: set by an exclusion-list match",
       R"({"format": 1, "combined": {"confirmations": [{"bit": 20, "regex": "a"},
                                                       {"bit": 7, "regex": "b"}]}})"},
      {"bits the check only clears, and free bits, may be set by a scanner", Verdict::kClean,
       "", "",
       R"({"format": 1, "combined": {"confirmations": [{"bit": 4096, "regex": "a"}],
           "state_words": 65,
           "scanners": [{"name": "s", "patterns": [
             {"expression": "a", "id": 0}, {"expression": "b", "id": 1},
             {"expression": "c", "id": 5}, {"expression": "d", "id": 6},
             {"expression": "e", "id": 8}, {"expression": "f", "id": 9},
             {"expression": "g", "id": 12}, {"expression": "h", "id": 15},
             {"expression": "i", "id": 64}]}],
           "function_rules": [{"function_flags": 4, "flow_scanner": "s"}]}})"},
      {"the exclusion scanner's ids set no bits", Verdict::kClean, "", "",
       R"({"format": 1, "combined": {"scanners": [{"name": "x", "patterns": [
           {"expression": "a", "id": 11}]}], "exclude_scanner": "x"}})"},
      {"ids from confirm_base up are confirmations", Verdict::kClean, "", "",
       R"({"format": 1, "combined": {"confirm_base": 10,
           "confirmations": [null, {"bit": 40, "regex": "a"}],
           "scanners": [{"name": "s", "patterns": [{"expression": "a", "id": 11}]}],
           "function_rules": [{"function_flags": 4, "flow_scanner": "s"}]}})"},
      {"a chain that requires only bits of the initial set", Verdict::kWarning,
       "/combined/function_rules/1/chains/0/mask", "the chain matches every call",
       R"({"format": 1, "combined": {"initial_state": {"bits": [1, 40]},
           "function_rules": [{"name": "a"}, {"name": "b", "chains": [
             {"chain_id": 1, "group": {"group_default": 1}, "mask": {"bits": [1, 40]}}]}]}})"},
      {"a chain that requires only bits copied from function_flags", Verdict::kWarning,
       "/combined/function_rules/0/chains/1/mask", "the chain matches every call",
       R"({"format": 1, "combined": {
           "scanners": [{"name": "s", "patterns": [{"expression": "a", "id": 20}]}],
           "function_rules": [{"function_flags": [4, 8], "flow_scanner": "s", "chains": [
             {"chain_id": 1, "group": {"group_default": 1}, "mask": {"bits": [2, 20]}},
             {"chain_id": 2, "group": {"group_id": 5}, "mask": {"bits": [2, 3]}}]}]}})"},
      {"a chain with an empty mask", Verdict::kWarning,
       "/combined/rinit_rule/chains/0/mask", "the mask is empty",
       R"({"format": 1, "combined": {"rinit_rule": {"chains": [
           {"chain_id": 1, "group": {"group_default": 1}}]}}})"},
      {"the open-mode bit of the initial set outside the mode rule", Verdict::kWarning,
       "/combined/function_rules/0/chains/0/mask", "the chain matches every call",
       R"({"format": 1, "combined": {"initial_state": {"bits": [12]},
           "function_rules": [{"function_flags": 4096, "chains": [
             {"chain_id": 1, "group": {"group_default": 1}, "mask": {"bits": [12]}}]}]}})"},
      {"chains on bits that the check may clear", Verdict::kClean, "", "",
       R"({"format": 1, "combined": {"initial_state": {"bits": [1, 8, 9, 12, 30]},
           "scanners": [{"name": "s", "patterns": [{"expression": "a", "id": 20}]},
                        {"name": "x", "patterns": [{"expression": "b", "id": 1}]}],
           "exclude_scanner": "x",
           "mode_rule": {"function_flags": 4096, "chains": [
             {"chain_id": 1, "group": {"group_default": 1}, "mask": {"bits": [12]}}]},
           "function_rules": [
             {"function_flags": 4, "flow_scanner": "s",
              "filters": [{"target_bit": 30, "mask": {"bits": [20]}}],
              "chains": [{"chain_id": 2, "group": {"group_default": 1}, "mask": {"bits": [1]}},
                         {"chain_id": 3, "group": {"group_default": 1},
                          "mask": {"bits": [2, 30]}}]},
             {"function_flags": [128, 512],
              "chains": [{"chain_id": 4, "group": {"group_default": 1},
                          "mask": {"bits": [8, 9]}}]},
             {"chains": [{"chain_id": 5, "mask": []}]}]}})"},

      // ---- what the combined load refuses or takes without scanning -----------------------
      {"a filter's target bit past the condition set", Verdict::kError,
       "/combined/function_rules/0/filters/1/target_bit",
       "target_bit 64 is outside the condition set (bits 0 to 63): the load refuses",
       R"({"format": 1, "combined": {"function_rules": [{"filters": [
           {"target_bit": 63, "mask": [1]}, {"target_bit": 64, "mask": [1]}]}]}})"},
      {"a negative target bit in the mode rule", Verdict::kError,
       "/combined/mode_rule/filters/0/target_bit", "target_bit -1 is outside the condition set",
       R"({"format": 1, "combined": {"mode_rule": {"filters": [{"target_bit": -1}]}}})"},
      {"confirm_base above 64 x state_words", Verdict::kError, "/combined/confirm_base",
       "confirm_base 129 is above 64 x state_words (128)",
       R"({"format": 1, "combined": {"state_words": 2, "confirm_base": 129}})"},
      {"no state words", Verdict::kError, "/combined/state_words",
       "state_words 0 is outside 1 to 4096",
       R"({"format": 1, "combined": {"state_words": 0, "confirm_base": 0}})"},
      {"another format", Verdict::kError, "/combined/format", "is not the one the load reads",
       R"({"format": 1, "combined": {"format": 9}})"},
      {"a confirmation bit the check never sets", Verdict::kError,
       "/combined/confirmations/1/bit",
       "bit 128 is outside the condition set (bits 0 to 127): the check never sets it",
       R"({"format": 1, "combined": {"state_words": 2, "confirmations": [
           {"bit": 127, "regex": "a"}, {"bit": 128, "regex": "b"}]}})"},
      {"a scanner list without a rule's scanner", Verdict::kError,
       "/combined/function_rules/0/flow_scanner",
       "scanner \"s\" is not in scanner_list: the load would take the database without any "
       "scanner",
       R"({"format": 1, "combined": {"scanners": [
           {"name": "s", "patterns": [{"expression": "a", "id": 20}]},
           {"name": "t", "patterns": [{"expression": "b", "id": 21}]}],
           "scanner_list": ["t"],
           "function_rules": [{"function_flags": 4, "flow_scanner": "s"}]}})"},
      {"no scanner list and an exclusion scanner", Verdict::kError, "/combined/exclude_scanner",
       "scanner \"x\" is not in scanner_list (none)",
       R"({"format": 1, "combined": {"scanners": [
           {"name": "x", "patterns": [{"expression": "a", "id": 1}]}],
           "scanner_list": null, "exclude_scanner": "x"}})"},
      {"the largest bits, confirm_base and a list of the scanners that run", Verdict::kClean, "",
       "",
       R"({"format": 1, "combined": {"state_words": 2, "confirm_base": 128,
           "confirmations": [{"bit": 127, "regex": "a"}],
           "scanners": [{"name": "s", "patterns": [{"expression": "a", "id": 20}]},
                        {"name": "unused", "patterns": [{"expression": "b", "id": 21}]}],
           "scanner_list": ["s"],
           "function_rules": [{"function_flags": 4, "flow_scanner": "s",
                               "filters": [{"target_bit": 127, "mask": [1]}]}]}})"},
      {"no scanner list and no scanner that runs", Verdict::kClean, "", "",
       R"({"format": 1, "combined": {"scanner_list": null, "function_rules": [{}]}})"},

      // ---- ids of rules, groups and whitelists ---------------------------------------------
      {"a rule_id of 2^32", Verdict::kError, "/rules/0/rule_id",
       "rule_id 4294967296 is 2^32 or more: verdicts and whitelists know a rule by the low 32 "
       "bits of its id, 0",
       R"({"format": 1, "rules": [{"rule_id": 4294967296}],
           "groups": [{"members": [4294967296]}]})"},
      {"a per-script rule_id above 2^32", Verdict::kError, "/scripts/0/rules/1/rule_id",
       "rule_id 4294967301 is 2^32 or more",
       R"({"format": 1, "scripts": [{"key": "/a.php", "base": "a", "rules": [
           {"rule_id": 5}, {"rule_id": 4294967301}]}]})"},
      {"a rule_id of 2^31", Verdict::kWarning, "/rules/0/rule_id",
       "a verdict gives it as chain id -2147483648, from the common recognizer",
       R"({"format": 1, "rules": [{"rule_id": 2147483648}],
           "groups": [{"members": [2147483648]}]})"},
      {"two groups with one id", Verdict::kWarning, "/groups/2/group_id",
       "group_id 7 is also that of /groups/0",
       R"({"format": 1, "rules": [{"rule_id": 1}, {"rule_id": 2}],
           "groups": [{"group_id": 7, "members": [1]}, {"group_id": 8},
                      {"group_id": 7, "members": [2]}]})"},
      {"a rule twice in one group", Verdict::kWarning, "/groups/0/members/2",
       "rule 1 is already member 0 of this group",
       R"({"format": 1, "rules": [{"rule_id": 1}, {"rule_id": 2}],
           "groups": [{"members": [1, 2, 1]}]})"},
      {"a rule in no group", Verdict::kWarning, "/rules/1", "rule 2 is in no group",
       R"({"format": 1, "rules": [{"rule_id": 1}, {"rule_id": 2}],
           "groups": [{"members": [1]}]})"},
      {"a whitelist id of no rule", Verdict::kWarning, "/whitelists/0/entries/1/ids/1",
       "no rule and no chain has id 9",
       R"({"format": 1, "rules": [{"rule_id": 1}], "groups": [{"members": [1]}],
           "whitelists": [{"path": "rules_whitelist", "entries": [
             {"name": "", "ids": [1]}, {"name": "/a.php", "ids": [1, 9]}]}]})"},
      {"ids that name rules and chains, groups with id 0, a rule in two groups",
       Verdict::kClean, "", "",
       R"({"format": 1, "rules": [{"rule_id": 2147483647}, {"rule_id": 8}],
           "groups": [{"group_default": 1, "members": [2147483647, 8]}, {"members": [8]}],
           "scripts": [{"key": "/a.php", "base": "a", "rules": [{"rule_id": 5001}]}],
           "whitelists": [{"path": "rules_whitelist", "entries": [
             {"name": "/a.php", "ids": [0, 8, 5001, 30001, 2147483647]}]}],
           "combined": {"function_rules": [{"chains": [{"chain_id": 30001, "mask": []}]}]}})"},
  };
  for (const Case &c : cases) {
    // The checks in Expect are the same lines of code for all the cases, so a failure there would
    // not tell which source caused it. The trace adds the case's description to each failure
    // reported in this scope.
    SCOPED_TRACE(c.what);
    Expect(c);
  }
}

// The callers pass plain letters, which JSON needs no escape for, so n characters in the source
// text are also n bytes in the name that the compiler measures.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A whitelist of `version` with the given entries (JSON texts of entries), beside rules 1 to
// 256 in one group, so that every identifier the entries name is a rule's.
std::string WhitelistSource(int version, const std::vector<std::string> &entries) {
  std::string list;
  // The separator goes in front of an entry once the list has text, so one entry gets no comma and
  // no entries give an empty array. The entries are inserted as they are and must already be valid
  // JSON objects.
  for (const std::string &e : entries) list += (list.empty() ? "" : ", ") + e;
  std::string rules;
  std::string members;
  // 256 is the largest number of identifiers that a case here puts in one entry. Each rule is also
  // made a member of the group, since a rule in no group, like an identifier without a rule,
  // causes a warning, and the clean cases demand an empty stderr.
  for (int id = 1; id <= 256; ++id) {
    // The std::string around the raw literal is needed: the conditional yields a const char *, and
    // two C strings cannot be added with +. For id 2 the loop appends ", {"rule_id": 2}" to the
    // rules and ", 2" to the members.
    rules += (id == 1 ? "" : ", ") + std::string(R"({"rule_id": )") + std::to_string(id) + "}";
    members += (id == 1 ? "" : ", ") + std::to_string(id);
  }
  return R"({"format": 1, "rules": [)" + rules + R"(], "groups": [{"members": [)" + members +
         R"(]}], "whitelists": [{"path": "rules_whitelist", "version": )" +
         std::to_string(version) + R"(, "entries": [)" + list + "]}]}";
}

std::string Entry(const std::string &name, size_t ids) {
  std::string list;
  for (size_t i = 0; i < ids; ++i) list += (i == 0 ? "" : ", ") + std::to_string(i + 1);
  return R"({"name": ")" + name + R"(", "ids": [)" + list + "]}";
}

std::string Script(const std::string &key, const std::string &base) {
  return R"({"format": 1, "scripts": [{"key": ")" + key + R"(", "base": ")" + base +
         R"(", "rules": []}]})";
}

// Every limit of the files, checked on the source with the place of the value: names of the
// largest length that fits with its NUL are written and read back whole (each followed by a
// second entry, which the reader drops when it stops at the first); one byte more, a NUL, or
// one identifier too many is refused.
TEST_F(SourceCheckTest, TheFilesLimitsAreFaultsOfTheSourceWithTheirPlace) {
  // Besides following an entry under test, it stands first in several cases, so that the fault is
  // at entry 1 and the index in the place is put to the test. It also carries an identifier, which
  // lets a version 4 list hold an entry without any before it and still end in a valid one.
  const std::string later = Entry("/later.php", 1);
  const struct {
    const char *what;
    Verdict verdict;
    const char *pointer;
    const char *fragment;
    // Owned here, unlike in Case, because these texts are put together at run time. The table
    // outlives the loop, so the c_str() handed to Expect stays valid during the call.
    std::string source;
    // 0 means that nothing is read back. The error cases have it because no set is written, and
    // the clean script case because its source has no whitelist. A new clean whitelist case needs
    // its real count, or the check of the written file is skipped.
    size_t entries;  // read back from rules_whitelist, for a clean case with one
  } cases[] = {
      {"a version 3 name of 4095 bytes", Verdict::kClean, "", "",
       WhitelistSource(3, {Entry(Repeat('a', 4095), 1), later}), 2},
      {"a version 3 name of 4096 bytes", Verdict::kError, "/whitelists/0/entries/0/name",
       "a version 3 whitelist name is at most 4095 bytes (this one has 4096)",
       WhitelistSource(3, {Entry(Repeat('a', 4096), 1), later}), 0},
      {"a version 3 entry of 32 identifiers", Verdict::kClean, "", "",
       WhitelistSource(3, {Entry("/a.php", 32), later}), 2},
      {"a version 3 entry of 33 identifiers", Verdict::kError, "/whitelists/0/entries/1/ids",
       "a version 3 whitelist entry holds at most 32 identifiers (this one has 33)",
       WhitelistSource(3, {later, Entry("/a.php", 33)}), 0},
      {"a version 4 name of 65534 bytes", Verdict::kClean, "", "",
       WhitelistSource(4, {Entry(Repeat('b', 65534), 1), later}), 2},
      {"a version 4 name of 65535 bytes", Verdict::kError, "/whitelists/0/entries/0/name",
       "a version 4 whitelist name is at most 65534 bytes (this one has 65535)",
       WhitelistSource(4, {Entry(Repeat('b', 65535), 1), later}), 0},
      {"a version 4 entry of 255 identifiers", Verdict::kClean, "", "",
       WhitelistSource(4, {Entry("/a.php", 255), later}), 2},
      {"a version 4 entry of 256 identifiers", Verdict::kError, "/whitelists/0/entries/0/ids",
       "a version 4 whitelist entry holds at most 255 identifiers (this one has 256)",
       WhitelistSource(4, {Entry("/a.php", 256), later}), 0},
      {"a name with a NUL", Verdict::kError, "/whitelists/0/entries/1/name",
       "a whitelist name cannot hold a NUL character",
       WhitelistSource(4, {later, Entry("/a\\u0000b.php", 1)}), 0},
      {"a version 4 whitelist ending in an entry without identifiers", Verdict::kError,
       "/whitelists/0/entries/1/ids", "the last entry of a version 4 whitelist needs an identifier",
       WhitelistSource(4, {later, Entry("/none.php", 0)}), 0},
      {"an entry without identifiers before the last", Verdict::kClean, "", "",
       WhitelistSource(4, {Entry("/none.php", 0), later}), 2},
      {"a version 3 whitelist ending in an entry without identifiers", Verdict::kClean, "", "",
       WhitelistSource(3, {later, Entry("/none.php", 0)}), 2},
      {"an application name with a NUL", Verdict::kError, "/whitelists/0/path",
       "a whitelist path cannot hold a NUL character",
       R"({"format": 1, "whitelists": [{"path": "applications/a\u0000b_rules_whitelist",
           "entries": [{"name": "/a.php", "ids": [1]}]}]})", 0},
      {"a script key with a NUL", Verdict::kError, "/scripts/0/key",
       "a script key cannot hold a NUL character", Script("/a\\u0000.php", "a"), 0},
      {"a base of a script without rules with a NUL", Verdict::kError, "/scripts/0/base",
       "a base name cannot hold a NUL character",
       R"({"format": 1, "scripts": [{"key": "/a.php", "base": "a\u0000b"}]})", 0},
      {"a base of 245 bytes", Verdict::kClean, "", "", Script("/a.php", Repeat('c', 245)), 0},
      {"a base of 246 bytes", Verdict::kError, "/scripts/0/base",
       "a base name is at most 245 bytes (this one has 246)", Script("/a.php", Repeat('c', 246)),
       0},
      {"a base of 256 bytes", Verdict::kError, "/scripts/0/base",
       "a base name is at most 245 bytes (this one has 256)", Script("/a.php", Repeat('c', 256)),
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Expect(Case{c.what, c.verdict, c.pointer, c.fragment, c.source.c_str()});
    // Has to come after Expect, which compiles the source: the file inspected below is the one
    // this case has just left in Out(), and the next round deletes it.
    if (c.verdict != Verdict::kClean || c.entries == 0) continue;
    const ProgramRun inspect =
        RunProgram("zelt_rules", {"inspect", Out() + "/rules_whitelist", "--json"}, scratch_);
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    const json::Json doc = json::Json::parse(inspect.out);
    // The message is cut to 300 characters because an entry's name may be up to 65534 bytes long.
    // The absence of an "error" member is checked apart from the count, so a reader that reports a
    // fault and one that silently stops after the first entry fail in different places.
    EXPECT_FALSE(doc.contains("error")) << inspect.out.substr(0, 300);
    EXPECT_EQ(doc["entries"].size(), c.entries);
  }
}

// A source with warnings is compiled as without them: exit status 0, every warning on stderr in
// the order of the checks, the whole set written, and the verdicts the source asks for.
TEST_F(SourceCheckTest, WarningsLeaveTheStatusAndTheSetAsTheyWere) {
  // One cause for each of five warnings: bases "A" and "a" differ only in case, flag 4 already
  // sets the bit 2 that the chain's mask requires, rule 10001 is in the group twice, rule 10002 is
  // in none, and nothing has id 77. The text is used twice, as the file for the program and for
  // parsing in this process.
  constexpr const char *kWarnedSource = R"({
    "format": 1,
    "func_dict": {"eval": {"call_code": "e"}},
    "letter_map": {"e": "eval"},
    "rules": [{"rule_id": 10001, "first_char": "e", "match_mode": 2}, {"rule_id": 10002}],
    "groups": [{"group_id": 0, "group_default": 1, "members": [10001, 10001]}],
    "scripts": [{"key": "/a.php", "base": "A", "rules": []},
                {"key": "/b.php", "base": "a", "rules": []}],
    "whitelists": [{"path": "rules_whitelist", "entries": [{"name": "/w.php", "ids": [77]}]}],
    "combined": {
      "db_sig": 9,
      "function_rules": [{"name": "eval", "letter": "e", "function_flags": 4,
        "chains": [{"chain_id": 30001, "group": {"group_default": 1}, "mask": {"bits": [2]}}]}]
    }
  })";
  const std::string source = Source(kWarnedSource);
  const std::string place = "zelt_rules: " + source + ": ";
  const ProgramRun run = Compile(source);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // Whole messages are compared here, not fragments, and their order counts: scripts, combined,
  // groups, rules, whitelists. That is not the order of the members in the source, so a change to
  // the wording or to the sequence of the checks has to be carried into this list.
  EXPECT_EQ(Lines(run.err),
            (std::vector<std::string>{
                place + "/scripts/1/base: warning: base \"a\" differs only in case from that of "
                        "/scripts/0: where file names are compared without case, the rule files "
                        "of both are one pair of files",
                place + "/combined/function_rules/0/chains/0/mask: warning: the mask requires "
                        "only bits that every call of its function has (copied from "
                        "function_flags, or in initial_state and never cleared for it): the "
                        "chain matches every call",
                place + "/groups/0/members/1: warning: rule 10001 is already member 0 of this "
                        "group: it is tried twice",
                place + "/rules/1: warning: rule 10002 is in no group: no check tries it",
                place + "/whitelists/0/entries/0/ids/0: warning: no rule and no chain has id 77",
            }));

  // Parses the same text in this process, so that the files the program wrote can be held against
  // what the library functions give for the source.
  const RuleSource parsed = ParseRuleSource(kWarnedSource);
  const std::vector<std::string> listed = CompiledFiles(parsed);
  std::set<std::string> written(listed.begin(), listed.end());
  // CompiledFiles does not list the marker, which the compile command leaves beside the files of
  // the source, so it is added by hand. The comparison works in both directions: a missing file
  // fails it, and so does an extra one. It also needs a file system that tells case apart, since
  // bases "A" and "a" must give two pairs of files.
  written.insert(kCompiledSetMarker);
  EXPECT_EQ(FilesUnder(Out()), written);
  // Byte equality between two processes requires that building the image depends on nothing but
  // the source. The dereference relies on the source having a "combined" member.
  EXPECT_EQ(ReadFile(Out() + "/.rules.v2"), BuildCombinedImage(*parsed.combined).bytes);
  EXPECT_EQ(CompileRuleSource(parsed).warnings.size(), 5u);

  // An ASSERT, because the load below would otherwise read some other directory. The signature 9
  // is the db_sig of the source's combined member, so reading it back shows that the combined
  // database of this set is the one loaded.
  ASSERT_EQ(zelt_set_opts_base_dir(Out().c_str()), 0);
  EXPECT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  EXPECT_EQ(zelt_get_current_db_sig(), 9);
  // The loaded copy and the base directory belong to the process, not to the fixture. Both are
  // given up here so that they do not carry over into a test that runs later in the same process.
  zelt_free_global_copy();
  zelt_set_opts_base_dir(nullptr);

  // Without its combined database the set gives the legacy verdict of its rule.
  fs::remove(Out() + "/.rules.v2");
  // While the combined database was there, its chain 30001 would match every call of eval. With
  // the file gone, the answer has to come from rule 10001, whose first_char is "e". Its double
  // membership, warned about above, still gives one verdict, and the exact output is compared to
  // show that.
  const ProgramRun verdict = RunProgram("zelt_flow_check", {"eval", "e|"}, scratch_, Out());
  EXPECT_EQ(verdict.status, 0) << verdict.err;
  EXPECT_EQ(verdict.out, "RECOGNIZER: 4\nCHAIN_ID: 10001\nRESULT: 1\n");
}

// The sources bundled with the tree and the guides' examples compile without a warning.
TEST(SourceWarningsTest, TheBundledSourcesHaveNone) {
  // The paths are relative to ZELT_SOURCE_DIR, and the list is kept by hand: a source added to the
  // tree is not checked until it is named here.
  for (const char *relative : {"demo/sample.json", "testing/host/host_legacy.json",
                               "testing/host/host_combined.json",
                               "testing/fixtures/legacy_sample.json",
                               "testing/packaging/consumer_db.json"}) {
    SCOPED_TRACE(relative);
    const RuleSource source = ReadRuleSource(std::string(ZELT_SOURCE_DIR) + "/" + relative);
    // A fault in a source throws SourceError from the reading or from this call. That fails the
    // test and ends the loop, so the files after it are not looked at.
    const SourceWarnings warnings = CompileRuleSource(source).warnings;
    // Reports each warning as a failure of its own and goes on, so one run shows the text of all
    // the warnings of a file, and then those of the files after it.
    for (const SourceWarning &w : warnings) ADD_FAILURE() << w.Text();
  }
}

}  // namespace
}  // namespace zelt::rules
