/*
 * Compiles JSON rule sources by running the built zelt_rules program in a child process, then
 * checks its exit status, its messages and the directory it leaves. The fixture keeps two
 * temporary directories: one holds rules.json and out, so that listing it reveals a leftover
 * staging directory, and the other takes the child's captured output. The written files are
 * compared with what the writers build from the same parsed source, restored or loaded in this
 * process, or handed to zelt_flow_check and inspect. The RuleSourceTest cases at the end call the
 * parser and the compile functions directly, without a child.
 */
#include "rules/compile_command.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rules/combined_db_writer.h"
#include "rules/compiled_pcre.h"
#include "rules/file_bytes.h"
#include "rules/legacy_db_writer.h"
#include "rules/rule_source.h"
#include "rules/whitelist_writer.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/combined.h"
#include "zelt/database.h"
#include "zelt/loader.h"
#include "zelt/settings.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;

// A source with every part: the rules database with a group, per-script rules (and a script
// without rules), both kinds of whitelist, the exclusion list and a combined database.
constexpr const char *kFullSource = R"({
  "format": 1,
  "db_sig": 7,
  "func_dict": {"eval": {"call_code": "e", "marker": "+"}, "mail": {"call_code": "m"},
                "fwrite": {"call_code": "w"}},
  "letter_map": {"e": "eval", "m": "mail", "w": "fwrite"},
  "rules": [
    {"rule_id": 10001, "rule_info": "eval after a fetch",
     "flow_pattern": {"regex": "e\\|(?:[a-z]\\|)*f\\|", "options": ["ANCHORED"], "study": true}},
    {"rule_id": 10002, "prefix": "m|", "match_mode": 1, "mail_check": 1}
  ],
  "groups": [{"group_id": 0, "group_name": "general", "group_default": 1,
              "members": [10001, 10002]}],
  "scripts": [
    {"key": "/var/www/up.php", "base": "up", "rules": [
      {"rule_id": 5001, "first_char": "w", "match_mode": 2}]},
    {"key": "/var/www/none.php"}
  ],
  "whitelists": [
    {"path": "rules_whitelist", "entries": [{"name": "/var/www/cron.php", "ids": [10001]}]},
    {"path": "applications/shop_rules_whitelist", "version": 3,
     "entries": [{"name": "/srv/shop.php", "ids": [10002]}]}
  ],
  "exclusion_list": {"regex": "^/tmp/", "options": ["CASELESS"]},
  "combined": {
    "db_sig": 8,
    "scanners": [{"name": "flow", "patterns": [{"expression": "e\\|", "id": 20}]}],
    "function_rules": [
      {"name": "eval", "letter": "e", "function_flags": [1, 4], "flow_scanner": "flow",
       "chains": [{"chain_id": 30001, "mask": {"bits": [20]}}]}
    ]
  }
})";

// The full source without its combined database: the command then runs the legacy chain check.
std::string LegacyPartOfFullSource() {
  std::string text = kFullSource;
  // The cut runs from the comma before the combined member up to the closing brace of the whole
  // document. It relies on that member being the last one and on its exact indentation; if the
  // text is not found, erase throws std::out_of_range.
  const size_t at = text.find(",\n  \"combined\"");
  text.erase(at, text.rfind('}') - at);
  return text;
}

// The status stays -1 when the fork fails or a signal ends the child, a value that no exit status
// (0 to 255) can equal.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program of the build with the arguments, and ZELT_OPTS_DIR set when opts_dir is given.
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
               const testing::TempDir &scratch, const std::string &opts_dir = "") {
  // The names are fixed, so each run overwrites the captures of the one before; the caller gets
  // the text as strings, which outlast the next run.
  const std::string out_path = scratch.File("stdout"), err_path = scratch.File("stderr");
  std::vector<std::string> line = {std::string(ZELT_BUILD_DIR) + "/" + program};
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers refer to the strings in line, so line must not change from here until execv;
  // execv also needs the null pointer at the end.
  for (std::string &a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves by _exit, so it neither runs the test program's exit handlers nor flushes
    // output buffers copied from the parent. Status 126 means the redirection failed, 127 that the
    // program could not be started.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // Set after the fork, so the test process keeps its own environment. With an empty opts_dir
    // the child inherits whatever value is there.
    if (!opts_dir.empty()) setenv("ZELT_OPTS_DIR", opts_dir.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ProgramRun run;
  int status = 0;
  // A failed fork gives -1, which waitpid would take as a wait for any child, so it is ruled out
  // first.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  return run;
}

// The captures go to scratch and not beside the source, so a listing of the source's directory
// shows only what the command itself left there.
ProgramRun Compile(const std::string &source, const std::string &out, const testing::TempDir &scratch) {
  return RunProgram("zelt_rules", {"compile", source, "-o", out}, scratch);
}

// Every regular file under dir, as paths relative to it.
std::set<std::string> FilesUnder(const std::string &dir) {
  std::set<std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    // Directories are skipped, so an empty one left in the output would not show in this set.
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).string());
  }
  return files;
}

// Lists a single level but includes directories and dot names, which is how a staging directory
// such as .out.zelt-compile.* beside the output would be seen.
std::set<std::string> NamesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class CompileCommandTest : public ::testing::Test {
 protected:
  // Each call overwrites the same rules.json, so a test can compile a second source into the same
  // output. The file lies beside out and not in it, because compile refuses an output directory
  // that holds its source.
  std::string Source(const std::string &text) {
    WriteFile(dir_.File("rules.json"), text);
    return dir_.File("rules.json");
  }
  // Only names the path. GoogleTest builds a new fixture for each test, so the first compile of a
  // test finds no output directory there.
  std::string Out() const { return dir_.File("out"); }

  testing::TempDir dir_;
  testing::TempDir scratch_;
};

TEST_F(CompileCommandTest, AFullSourceWritesEveryFileOfTheLayout) {
  const ProgramRun run = Compile(Source(kFullSource), Out(), scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  // Warnings are printed on stderr and leave the status at 0, so only an empty stderr shows that
  // the source draws none.
  EXPECT_EQ(run.err, "");
  // The script up.php gives a pair of files named after its base, up. The script none.php has
  // neither a base nor rules, so it adds no pair of its own.
  const std::set<std::string> want = {
      ".rules",
      ".rulesdump",
      ".rules.v2",
      "pd-combined-compiled",
      "rules_whitelist",
      "applications/shop_rules_whitelist",
      "phpvarnok.compiled.rules/autorules.slist",
      "phpvarnok.compiled.rules/autorules.slistdump",
      "phpvarnok.compiled.rules/up.srule",
      "phpvarnok.compiled.rules/up.sruledump",
  };
  // CompiledFiles derives the list from the parsed source alone; it is checked here apart from
  // what is on disk, and the marker is not in it.
  const std::vector<std::string> listed = CompiledFiles(ParseRuleSource(kFullSource));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), want);
  // The layout, and the marker of a compiled set.
  std::set<std::string> written = want;
  written.insert(kCompiledSetMarker);
  EXPECT_EQ(FilesUnder(Out()), written);
  // Only the output is left beside the source: no staging directory.
  EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"out", "rules.json"}));
}

// What the command wrote is what the writers make of the parsed source: the files that are
// deterministic byte for byte, the arena dumps by restoring them.
TEST_F(CompileCommandTest, TheFilesAreThoseOfTheWritersForTheParsedSource) {
  ASSERT_EQ(Compile(Source(kFullSource), Out(), scratch_).status, 0);
  const RuleSource source = ParseRuleSource(kFullSource);
  ASSERT_TRUE(source.combined.has_value());
  EXPECT_EQ(ReadFile(Out() + "/.rules.v2"), BuildCombinedImage(*source.combined).bytes);
  const std::vector<unsigned char> exclusion = CompilePcre("^/tmp/", PCRE_CASELESS);
  // A compiled pattern is PCRE's own binary form, so this comparison needs the command and the
  // test to use the same PCRE library.
  EXPECT_EQ(ReadFile(Out() + "/pd-combined-compiled"),
            std::string(exclusion.begin(), exclusion.end()));
  // This whitelist states no version and gets the default, 4, while the shop whitelist asks for 3,
  // so both file formats are covered.
  EXPECT_EQ(ReadFile(Out() + "/rules_whitelist"),
            WhitelistV4File({{"/var/www/cron.php", {10001}}}));
  EXPECT_EQ(ReadFile(Out() + "/applications/shop_rules_whitelist"),
            WhitelistV3File({{"/srv/shop.php", {10002}}}));

  // The restored arena is one allocation that the test releases with std::free. The root points
  // into it, so db_sig must be read before that.
  void *arena = brp_restore_dump((Out() + "/.rules").c_str(), ZELT_DUMP_KEY);
  ASSERT_NE(arena, nullptr);
  const auto *root = static_cast<const db_root *>(brp_get_pointer_with_number(arena, 0));
  ASSERT_NE(root, nullptr);
  const int64_t db_sig = root->db_sig;  // a packed field: read by value
  // The combined part of the source has signature 8, so a 7 here shows that the two were not mixed
  // up.
  EXPECT_EQ(db_sig, 7);
  std::free(arena);
}

// The loader maps the mapped twins of one set together: each records a range of its own.
TEST_F(CompileCommandTest, TheMappedTwinsRecordRangesOfTheirOwn) {
  ASSERT_EQ(Compile(Source(kFullSource), Out(), scratch_).status, 0);
  struct Range {
    uint64_t start, end;
  };
  std::vector<Range> ranges;
  for (const char *file : {".rulesdump", "phpvarnok.compiled.rules/autorules.slistdump",
                           "phpvarnok.compiled.rules/up.sruledump"}) {
    const std::string bytes = ReadFile(Out() + "/" + file);
    // The header must be there in full before mmap_ptr is decoded from it; a shorter file would be
    // read past its end.
    ASSERT_GE(bytes.size(), BRP_MMAP_DUMP_HEADER_SIZE) << file;
    const uint64_t at = DecodeFixed64(bytes.data() + offsetof(mmapdumpfile, mmap_ptr));
    EXPECT_NE(at, 0u) << file;
    // The range covers the whole file, header included, starting at the address recorded in it.
    ranges.push_back({at, at + bytes.size()});
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      // The ranges exclude their end, so two that only touch are accepted: 0x1000 to 0x2000 and
      // 0x2000 to 0x3000 do not overlap.
      EXPECT_TRUE(ranges[i].end <= ranges[j].start || ranges[j].end <= ranges[i].start)
          << "files " << i << " and " << j << " record overlapping ranges";
    }
  }
}

// The command gives the verdicts the source was written for, on the compiled directory.
TEST_F(CompileCommandTest, TheFlowCheckerGivesTheSourcesVerdicts) {
  ASSERT_EQ(Compile(Source(LegacyPartOfFullSource()), Out(), scratch_).status, 0);
  struct Verdict {
    std::vector<std::string> args;
    const char *output;
  };
  // Rule 10001 wants e|, any letters, then f|, anchored at the start: e|k|f| matches, while k|f|e|
  // begins with k and does not. The same matching flow from cron.php gives 0 because the whitelist
  // names rule 10001 for that script. The mail flow matches rule 10002 by its prefix m|. The flow
  // w| is found for up.php through that script's own rule 5001, but not for none.php, which has no
  // rules.
  const Verdict verdicts[] = {
      {{"eval", "e|k|f|"}, "RECOGNIZER: 4\nCHAIN_ID: 10001\nRESULT: 1\n"},
      {{"eval", "k|f|e|"}, "RECOGNIZER: 0\nCHAIN_ID: 0\nRESULT: 0\n"},
      {{"eval", "e|k|f|", "/var/www/cron.php"}, "RECOGNIZER: 0\nCHAIN_ID: 0\nRESULT: 0\n"},
      {{"mail", "m|"}, "RECOGNIZER: 4\nCHAIN_ID: 10002\nRESULT: 1\n"},
      {{"fwrite", "w|", "/var/www/up.php"}, "RECOGNIZER: 4\nCHAIN_ID: 5001\nRESULT: 1\n"},
      {{"fwrite", "w|", "/var/www/none.php"}, "RECOGNIZER: 0\nCHAIN_ID: 0\nRESULT: 0\n"},
  };
  for (const Verdict &v : verdicts) {
    SCOPED_TRACE(v.args[0] + " " + v.args[1]);
    const ProgramRun run = RunProgram("zelt_flow_check", v.args, scratch_, Out());
    // The status is 0 whether or not a chain was found, so the verdict can be told only from the
    // output.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, v.output);
  }
}

// What `inspect --json` reads back from a compiled directory is what the source said: the
// rules, the groups with their members, the whitelist.
TEST_F(CompileCommandTest, InspectGivesBackWhatTheSourceSaid) {
  const std::string source = std::string(ZELT_SOURCE_DIR) + "/demo/sample.json";
  ASSERT_EQ(Compile(source, Out(), scratch_).status, 0);
  const ProgramRun run = RunProgram("zelt_rules", {"inspect", "--json", Out()}, scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(run.out);
  // The expected values are read from the sample itself, so its rules and groups can change
  // without an edit here. It must keep a single entry in its first whitelist, which the end of the
  // test relies on.
  const nlohmann::ordered_json given = nlohmann::ordered_json::parse(ReadFile(source));

  std::map<std::string, nlohmann::ordered_json> files;
  for (const auto &f : doc["files"]) {
    // Inspect reports paths that include the output directory; making them relative lets the test
    // look files up by their layout name.
    files[fs::relative(f["path"].get<std::string>(), Out()).string()] = f;
  }
  for (const char *name : {".rules", ".rulesdump"}) {
    SCOPED_TRACE(name);
    // Checked before the lookup, since operator[] of a map would insert an empty document for a
    // missing file.
    ASSERT_TRUE(files.count(name));
    const auto &db = files[name]["content"];
    // Rule ids are compared as sets, so their order does not matter, whereas groups and their
    // members must come back in the order of the source.
    std::set<int64_t> want_ids, got_ids;
    for (const auto &r : given["rules"]) want_ids.insert(r["rule_id"].get<int64_t>());
    for (const auto &r : db["rules"]) got_ids.insert(r["rule_id"].get<int64_t>());
    EXPECT_EQ(got_ids, want_ids);
    // The loop uses the same index in both arrays, so their sizes have to agree before it starts.
    ASSERT_EQ(db["groups"].size(), given["groups"].size());
    for (size_t i = 0; i < given["groups"].size(); ++i) {
      EXPECT_EQ(db["groups"][i]["group_id"], given["groups"][i]["group_id"]);
      EXPECT_EQ(db["groups"][i]["group_name"], given["groups"][i]["group_name"]);
      EXPECT_EQ(db["groups"][i]["members"], given["groups"][i]["members"]);
    }
  }
  ASSERT_TRUE(files.count("rules_whitelist"));
  const auto &entries = files["rules_whitelist"]["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], given["whitelists"][0]["entries"][0]["name"]);
  EXPECT_EQ(entries[0]["ids"], given["whitelists"][0]["entries"][0]["ids"]);
}

// The combined database of a source is the one the library loads from the directory.
TEST_F(CompileCommandTest, TheCombinedDatabaseLoads) {
  ASSERT_EQ(Compile(Source(kFullSource), Out(), scratch_).status, 0);
  // The base directory is state of the whole process. The checks that follow are EXPECTs, so a
  // failed one still reaches the lines that free the copy and reset the directory for later tests.
  ASSERT_EQ(zelt_set_opts_base_dir(Out().c_str()), 0);
  EXPECT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  EXPECT_EQ(zelt_get_database_version(), 1);
  // Signature 8 is that of the combined description; the legacy database of the same directory has
  // 7.
  EXPECT_EQ(zelt_get_current_db_sig(), 8);
  zelt_free_global_copy();
  zelt_set_opts_base_dir(nullptr);
}

// A second compilation replaces the whole directory, a marked set: files of the old set are
// gone, also those added to it since.
TEST_F(CompileCommandTest, AnExistingOutputIsReplacedWhole) {
  ASSERT_EQ(Compile(Source(kFullSource), Out(), scratch_).status, 0);
  // A file that compile never wrote: it disappears only if the directory is replaced, not if the
  // new files are written over the old ones.
  WriteFile(Out() + "/stale", "old");
  // This source has no scripts, whitelists, exclusion list or combined database, so the files the
  // first compile made for them must go too.
  const ProgramRun run = Compile(Source(R"({"format": 1, "db_sig": 3})"), Out(), scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FilesUnder(Out()), (std::set<std::string>{".rules", ".rulesdump", kCompiledSetMarker}));
  // After the exchange the old set sits at the staging path, so this also shows that it was
  // removed from there.
  EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"out", "rules.json"}));
}

// "out/" is the directory "out", whether it exists or not.
TEST_F(CompileCommandTest, AnOutputWithATrailingSlashIsTheDirectoryItself) {
  // The first pass finds no output directory and the second finds the marked set of the first, so
  // both ways of putting a set in place are run.
  for (int pass = 0; pass < 2; ++pass) {
    const ProgramRun run = Compile(Source(R"({"format": 1})"), Out() + "/", scratch_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FilesUnder(Out()), (std::set<std::string>{".rules", ".rulesdump", kCompiledSetMarker}));
    EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"out", "rules.json"}));
  }
}

struct Fault {
  const char *what;
  const char *source;
  const char *message;  // after "zelt_rules: SOURCE: "
};

// Each fault is reported with its place and reason, and nothing is written: neither a new
// output, nor a change to an existing one, nor a staging directory.
TEST_F(CompileCommandTest, AFaultIsNamedByItsPlaceAndNothingIsWritten) {
  // The places are JSON pointers: array elements count from 0, and in a member name ~ is written
  // ~0 and / is written ~1, so a/b~c becomes /a~1b~0c. A fault of the document itself has an empty
  // pointer, and its message is the bare reason. Several messages quote PCRE or Hyperscan, so they
  // depend on the wording of those libraries. The literal with the j delimiter is needed because
  // its regex contains the characters that would end a plain raw string.
  const Fault faults[] = {
      {"missing format", R"({"db_sig": 1})",
       "/format: missing: a rule source begins with \"format\": 1"},
      {"unknown format", R"({"format": 2})",
       "/format: format 2 is not known; this reader reads format 1"},
      {"format of the wrong type", R"({"format": "1"})",
       "/format: format \"1\" is not known; this reader reads format 1"},
      {"regex PCRE refuses", R"({"format": 1, "rules": [{"rule_id": 1, "flow_pattern": "e(|"}]})",
       "/rules/0/flow_pattern: regex \"e(|\" does not compile: missing ) at offset 3"},
      {"regex of a match slot",
       R"({"format": 1, "rules": [{"rule_id": 1}, {"rule_id": 2,
           "match2": {"pattern": {"regex": "[a-", "options": ["CASELESS"]}}}]})",
       "/rules/1/match2/pattern: regex \"[a-\" does not compile: missing terminating ] for "
       "character class at offset 3"},
      {"regex of a per-script rule",
       R"j({"format": 1, "scripts": [{"key": "/a.php", "base": "a", "rules": [
           {"rule_id": 1, "script_pattern": "a)"}]}]})j",
       "/scripts/0/rules/0/script_pattern: regex \"a)\" does not compile: unmatched "
       "parentheses at offset 1"},
      {"scanner Hyperscan refuses",
       R"({"format": 1, "combined": {"scanners": [{"name": "s", "patterns": [
           {"expression": "a", "id": 1}, {"expression": "a{2,1}", "id": 2}]}]}})",
       "/combined/scanners/0/patterns/1: Hyperscan refuses expression 1 (\"a{2,1}\"): Invalid "
       "repeat at index 1."},
      {"wrong type", R"({"format": 1, "db_sig": "7"})", "/db_sig: integer expected"},
      {"wrong type deep inside",
       R"({"format": 1, "whitelists": [{"path": "rules_whitelist", "entries": [{"ids": ["x"]}]}]})",
       "/whitelists/0/entries/0/ids/0: integer expected"},
      {"unknown member", R"({"format": 1, "colour": "red"})", "/colour: unknown member"},
      {"unknown member with escaped name", R"({"format": 1, "a/b~c": 0})",
       "/a~1b~0c: unknown member"},
      {"unknown member of the combined database",
       R"({"format": 1, "combined": {"function_rules": [{"nam": "eval"}]}})",
       "/combined/function_rules/0/nam: unknown member"},
      {"group member without its rule",
       R"({"format": 1, "rules": [{"rule_id": 1}, {"rule_id": 2}],
           "groups": [{"members": [1]}, {"members": [2, 7]}]})",
       "/groups/1/members/1: no rule has rule_id 7"},
      {"unknown scanner of the combined database",
       R"({"format": 1, "combined": {"function_rules": [{"flow_scanner": "nope"}]}})",
       "/combined/function_rules/0/flow_scanner: unknown scanner \"nope\""},
      {"exclusion list PCRE refuses", R"({"format": 1, "exclusion_list": "(?<"})",
       "/exclusion_list: regex \"(?<\" does not compile: unrecognized character after (?< at "
       "offset 3"},
      {"whitelist the loader never reads",
       R"({"format": 1, "whitelists": [{"path": "applications/../x_rules_whitelist"}]})",
       "/whitelists/0/path: \"applications/../x_rules_whitelist\" is neither \"rules_whitelist\" "
       "nor \"applications/<name>_rules_whitelist\""},
      {"script base outside the directory",
       R"({"format": 1, "scripts": [{"key": "/a.php", "base": "../a", "rules": []}]})",
       "/scripts/0/base: \"../a\" cannot name a file beside the script index"},
      {"duplicate rule id", R"({"format": 1, "rules": [{"rule_id": 4}, {"rule_id": 4}]})",
       "/rules/1/rule_id: duplicate rule_id 4"},
      {"document not an object", "[]", "object expected"},
  };
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.what);
    const std::string source = Source(f.source);
    const ProgramRun fresh = Compile(source, Out(), scratch_);
    EXPECT_EQ(fresh.status, 1);
    // The whole of stderr is compared, so a second message or a warning beside the fault would
    // fail the case.
    EXPECT_EQ(fresh.err, "zelt_rules: " + source + ": " + f.message + "\n");
    EXPECT_EQ(fresh.out, "");
    // Neither out nor a staging directory may appear, and this also leaves the next case without
    // an existing output.
    EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"rules.json"}));
  }

  // Over an existing output: it is left as it was.
  ASSERT_EQ(Compile(Source(kFullSource), Out(), scratch_).status, 0);
  const std::set<std::string> before = FilesUnder(Out());
  // The contents are compared for .rules alone; the other files of the set are checked by name.
  const std::string rules_before = ReadFile(Out() + "/.rules");
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(Compile(Source(f.source), Out(), scratch_).status, 1);
    EXPECT_EQ(FilesUnder(Out()), before);
    EXPECT_EQ(ReadFile(Out() + "/.rules"), rules_before);
    EXPECT_EQ(NamesIn(dir_.path()), (std::set<std::string>{"out", "rules.json"}));
  }
}

TEST_F(CompileCommandTest, ASyntaxErrorIsReportedWithTheParsersPosition) {
  const std::string source = Source("{\"format\": 1,\n");
  const ProgramRun run = Compile(source, Out(), scratch_);
  EXPECT_EQ(run.status, 1);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. What
  // follows it is the JSON parser's own wording, of which only the line number is checked.
  EXPECT_EQ(run.err.rfind("zelt_rules: " + source + ": not a JSON document: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("line 2"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Out()));
}

TEST_F(CompileCommandTest, AMissingSourceFails) {
  const ProgramRun run = Compile(dir_.File("absent.json"), Out(), scratch_);
  // The command line itself is in order, so an unreadable source gives 1 and not the usage status
  // 2.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot read"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Out()));
}

TEST_F(CompileCommandTest, UsageErrorsExitWithTwo) {
  // The source is valid, so each refusal below can come only from the command line.
  const std::string source = Source(R"({"format": 1})");
  // The last two lines never get as far as the compile subcommand: one has no arguments at all and
  // the other names an unknown subcommand.
  const std::vector<std::vector<std::string>> lines = {
      {"compile"},
      {"compile", source},
      {"compile", "-o", Out()},
      {"compile", source, "-o"},
      {"compile", source, source, "-o", Out()},
      {"compile", source, "-o", Out(), "-o", Out()},
      {"compile", "--fast", source, "-o", Out()},
      {},
      {"compyle", source, "-o", Out()},
  };
  for (const std::vector<std::string> &line : lines) {
    const ProgramRun run = RunProgram("zelt_rules", line, scratch_);
    // back() must not be called on the empty argument list, hence the test.
    EXPECT_EQ(run.status, 2) << (line.empty() ? "" : line.back());
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Out()));
  }
  // The options may come first.
  EXPECT_EQ(RunProgram("zelt_rules", {"compile", "-o", Out(), source}, scratch_).status, 0);
}

TEST_F(CompileCommandTest, HelpAndVersion) {
  for (const char *flag : {"--help", "-h"}) {
    const ProgramRun run = RunProgram("zelt_rules", {flag}, scratch_);
    EXPECT_EQ(run.status, 0);
    // Help that was asked for goes to stdout with status 0, while the usage text after an error
    // goes to stderr with status 2.
    EXPECT_NE(run.out.find("zelt_rules compile SOURCE -o DIR"), std::string::npos) << run.out;
  }
  // Help is answered while the arguments are being read, before the missing source and output
  // could be reported.
  const ProgramRun compile_help = RunProgram("zelt_rules", {"compile", "--help"}, scratch_);
  EXPECT_EQ(compile_help.status, 0);
  EXPECT_NE(compile_help.out.find("usage: zelt_rules compile SOURCE -o DIR"), std::string::npos);
  const ProgramRun version = RunProgram("zelt_rules", {"--version"}, scratch_);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("zelt_rules ", 0), 0u) << version.out;
  // The name, the space and the newline make 12 characters, so a longer output means that some
  // version text stands between them.
  EXPECT_GT(version.out.size(), std::string("zelt_rules \n").size());
}

// The reader keeps every member of the source; the model built in C++ is what the JSON says.
TEST(RuleSourceTest, TheSourceReadsIntoTheModel) {
  const RuleSource source = ParseRuleSource(kFullSource);
  EXPECT_EQ(source.legacy.database.db_sig, 7);
  ASSERT_EQ(source.legacy.database.rules.size(), 2u);
  // The document writes each backslash twice, as JSON requires, so the regex read from it has a
  // single backslash before each bar.
  EXPECT_EQ(source.legacy.database.rules[0].flow_pattern.regex, "e\\|(?:[a-z]\\|)*f\\|");
  EXPECT_EQ(source.legacy.database.rules[0].flow_pattern.options, PCRE_ANCHORED);
  EXPECT_TRUE(source.legacy.database.rules[0].flow_pattern.study);
  ASSERT_EQ(source.legacy.scripts.size(), 2u);
  // A script without a rules member reads as having no rule list at all, which the model keeps
  // apart from an empty list.
  EXPECT_FALSE(source.legacy.scripts[1].rules.has_value());
  ASSERT_EQ(source.legacy.whitelists.size(), 2u);
  EXPECT_EQ(source.legacy.whitelists[0].version, 4u);  // the default
  EXPECT_EQ(source.legacy.whitelists[1].version, 3u);
  EXPECT_EQ(source.exclusion_list, (ExclusionList{"^/tmp/", PCRE_CASELESS}));
  ASSERT_TRUE(source.combined.has_value());
  EXPECT_EQ(source.combined->db_sig, 8);
  ASSERT_EQ(source.combined->function_rules.size(), 1u);
  // The source lists the flags as [1, 4], and the reader combines them into one value: 1 | 4 = 5.
  EXPECT_EQ(source.combined->function_rules[0].function_flags, 5u);

  // Without the optional members: no combined database, no exclusion list.
  const RuleSource bare = ParseRuleSource(R"({"format": 1})");
  EXPECT_FALSE(bare.combined.has_value());
  EXPECT_FALSE(bare.exclusion_list.has_value());
  // A source with nothing but its format leaves the legacy part equal to a default one.
  EXPECT_EQ(bare.legacy, LegacyDescription{});
  // An exclusion list may be given as a bare string, which stands for a regex without options.
  EXPECT_EQ(ParseRuleSource(R"({"format": 1, "exclusion_list": "^/x"})").exclusion_list,
            (ExclusionList{"^/x", 0}));
}

// The sources bundled with the tree are valid and compile.
TEST(RuleSourceTest, TheBundledSourcesCompile) {
  for (const char *relative : {"demo/sample.json", "testing/host/host_legacy.json",
                               "testing/host/host_combined.json",
                               "testing/fixtures/legacy_sample.json",
                               "testing/packaging/consumer_db.json"}) {
    SCOPED_TRACE(relative);
    const RuleSource source = ReadRuleSource(std::string(ZELT_SOURCE_DIR) + "/" + relative);
    // Each source gets a directory of its own, so the .rules of an earlier one cannot satisfy the
    // check below.
    testing::TempDir dir;
    // Writes straight into the existing directory; the staging, the marker and the exchange belong
    // to CompileSourceFile and are not involved here.
    WriteCompiledSource(CompileRuleSource(source), dir.path());
    EXPECT_TRUE(fs::exists(dir.File(".rules")));
  }
}

}  // namespace
}  // namespace zelt::rules
