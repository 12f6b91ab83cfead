/*
 * Drives the rule matcher and its script precheck against a real restored rule dump, comparing
 * verdicts and the flow bytes left behind. The tests build legacy rules in memory; the fixture
 * writes them to a dump file, restores it into one memory block and looks the rules up again by
 * id. Script name, parameters, marks directory and false-positive view are process-wide state, so
 * a test sets what it needs before a call, and the fixture resets the library around every test.
 * Most expectations sit in tables whose index gives the rule id, so a row's rule and its verdict
 * stay paired.
 */
#include "zelt/matcher.h"

#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/database_internal.h"
#include "database/whitelist_internal.h"
#include "request/settings_internal.h"
#include "rules/legacy_db_writer.h"
#include "rules/whitelist_writer.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/params.h"
#include "zelt/paths.h"
#include "zelt/settings.h"
#include "zelt/storage.h"
#include "zelt/whitelist.h"

namespace zelt {
namespace {

using rules::LegacyDatabase;
using rules::LegacyFpKey;
using rules::LegacyPattern;
using rules::LegacyRule;
using testing::TempDir;

// ---- the environment a host sets up ---------------------------------------------------------

// The script of most calls, a file the marks directory marks, a path the exclusion pattern
// matches, and paths the database's target_set names. None of them exists, so every path is used
// as written (relative ones against the script's directory).
constexpr char kScript[] = "/srv/www/index.php";
// BaseDatabase lists false positives under index.php and none under other.php, so a flow rejected
// for kScript can pass here with the same rule.
constexpr char kOtherScript[] = "/srv/www/other.php";
constexpr char kTargetScript[] = "/srv/www/protected/admin.php";  // its directory is a target
// SetUp marks this exact absolute string. The row that passes "uploads/evil.php" depends on the
// directory part staying /srv/www, the directory of kScript, so that the relative path resolves to
// the marked one.
constexpr char kMarkedFile[] = "/srv/www/uploads/evil.php";
constexpr char kExcludedFile[] = "/srv/www/excluded/a.php";
// Keep this text out of the other paths above. The type 2 rows tell a marked file from an excluded
// one by having a path satisfy one test and not the other.
constexpr char kExclusionPattern[] = "/excluded/";
// Ends with the target_set entry "wp-config.php", while kPlainFile and kScript contain neither
// target entry.
constexpr char kTargetFile[] = "/srv/www/wp-config.php";
constexpr char kPlainFile[] = "/srv/www/plain.php";

// Leaves p.count as LegacyPattern sets it up; Counted is the variant that overrides it.
LegacyPattern Re(const std::string &regex, bool study = false) {
  LegacyPattern p;
  p.regex = regex;
  p.study = study;
  return p;
}

// A slot with a compiled pattern but the given pattern_count.
LegacyPattern Counted(int32_t count, const std::string &regex) {
  // The regex stays valid, and the rows choose one that would match their input, so a verdict of 0
  // has to come from the count and not from the pattern text.
  LegacyPattern p = Re(regex);
  p.count = count;
  return p;
}

// The regex goes into flow_pattern because a false-positive entry is tested against the flow, not
// against a parameter.
LegacyRule FpEntry(const std::string &regex) {
  LegacyRule entry;
  entry.value_class = "R";
  entry.flow_pattern = Re(regex);
  return entry;
}

// The database's own tables: flows that are known false positives for index.php, a fallback
// key that the matcher must not consult, and the targets.
LegacyDatabase BaseDatabase() {
  LegacyDatabase db;
  // The flows of the table are built around these patterns. "z" rejects "z|e|". "E\|f" has a
  // capital E, so "e|f|" passes unmarked but is rejected once a flow mark has turned it into
  // "E|f|". "e\|y\|$" needs the flow to end after four bytes, so "e|y|zz" is rejected with length
  // 4 and passes with length 6. The default flow "e|k|" matches none of them.
  db.fp_table.keys = {
      {"index.php", {FpEntry("z"), FpEntry("E\\|f"), FpEntry("e\\|y\\|$")}},
      {"***", {FpEntry("q")}},
  };
  // One entry is a file name and the other a directory part, so the target rows cover both a
  // target parameter (kTargetFile) and a target script (kTargetScript).
  db.target_set = {"wp-config.php", "/protected"};
  return db;
}

// A general rule that the default call (below) satisfies: the flow's first byte is 'e'.
LegacyRule BaseRule() {
  // A row changes this rule in one or a few fields, so the rule must match by itself; the "base
  // rule" row checks that. Adding a condition here would alter the meaning of the whole table.
  LegacyRule r;
  r.rule_info = "base";
  r.match_mode = 2;
  r.first_char = 'e';
  return r;
}

// A legacy database written by the test writer, restored from its dump file and made current
// as the loader does, with the marks directory, the exclusion pattern and the whitelists a host
// configures.
class MatcherTest : public ::testing::Test {
 protected:
  // The reset comes first so that state left by an earlier test cannot reach this one, and the
  // exclusion pattern is installed last because Reset would come too late to keep it.
  void SetUp() override {
    Reset();
    marks_ = dir_.File("marks");
    // The directory must exist before the mark is written into it. An ASSERT ends SetUp here, and
    // the test body is then skipped.
    ASSERT_EQ(mkdir(marks_.c_str(), 0700), 0);
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits, plus one byte for the terminating
    // NUL.
    char name[65] = {};
    // The hash is taken over the path text, not over file contents, since the marked file does not
    // exist. The strlen length leaves the NUL out; including it would give another name and the
    // mark would not be found.
    zelt_make_sha256_ex(kMarkedFile, std::strlen(kMarkedFile), name);
    // The file is empty: its name alone carries the mark.
    rules::WriteFile(marks_ + "/" + name, "");
    WriteExclusionPattern();
  }

  void TearDown() override {
    // The whitelist map hangs off the root, which was reached through arena_, so it has to be
    // released before the arena is. root_ is null when a test never called Load or when Load
    // stopped early.
    if (root_ != nullptr) zelt_free_rules_whitelist(&root_->rules_whitelist);
    Reset();
    // Freed last, after Reset has dropped the library state that may still point into it. A null
    // arena_ is fine, because free accepts it.
    std::free(arena_);
  }

  // Runs before and after a test, so neither a loaded database nor a parameter list or base
  // directory outlives it. It must work with nothing loaded, as it does in SetUp.
  static void Reset() {
    ResetLibraryState();
    zelt_set_opts_base_dir(nullptr);
    zelt_free_func_params_new();
    ClearGlobalCopy();
  }

  void WriteExclusionPattern() {
    testing::InstallExclusionPattern(dir_.path(), kExclusionPattern);
    // Without this check a pattern that failed to load would show up later as puzzling verdicts in
    // the "excluded" rows. Note that an ASSERT leaves this helper only, not its caller.
    ASSERT_NE(Settings().exclude_list_data, nullptr);
  }

  // Writes `db` as a ".rules" dump, restores it and sets the global copy state.
  void Load(const LegacyDatabase &db) {
    // Call Load once per test. A second call would overwrite arena_ without freeing it and would
    // leave pointers of the first database in rules_.
    const std::string path = dir_.File(".rules");
    rules::WriteRulesDump(db, path);
    // Going through the dump file means the matcher runs on restored structures, as it would in a
    // host, and not on the LegacyDatabase objects. The returned block belongs to the fixture,
    // which frees it in TearDown.
    arena_ = brp_restore_dump(path.c_str(), ZELT_DUMP_KEY);
    ASSERT_NE(arena_, nullptr);
    // Pointer number 0 of the restored block is the database root, from which the rule list and
    // the tables are reached.
    root_ = static_cast<db_root *>(brp_get_pointer_with_number(arena_, 0));
    ASSERT_NE(root_, nullptr);
    InstallGlobalCopy(root_);
    // The restored list is indexed by id so that tests need not rely on the order of the list. Ids
    // must be unique within a test: for a duplicate, the rule later in the list replaces the
    // earlier one.
    for (chain_rule *r = root_->rule_list; r != nullptr; r = r->next) {
      const uint64_t id = r->rule_id;
      rules_[id] = r;
    }
  }

  // Requires Load. An unknown id fails the test without stopping it and yields null, for which the
  // matcher returns 0; a row expecting 0 would therefore look right but for this EXPECT.
  chain_rule *Rule(uint64_t id) {
    auto found = rules_.find(id);
    EXPECT_NE(found, rules_.end()) << id;
    return found != rules_.end() ? found->second : nullptr;
  }

  // Reads a whitelist file into the root's map and selects the list of `script`.
  void LoadWhitelist(const std::string &bytes) {
    // The map is filled again for every whitelist row, so the previous content goes first;
    // otherwise identifiers from one file could still apply to the next.
    zelt_free_rules_whitelist(&root_->rules_whitelist);
    const std::string path = dir_.File("rules_whitelist");
    rules::WriteWhitelistFile(path, bytes);
    zelt_read_whitelist_from_file(&root_->rules_whitelist, path.c_str());
  }

  // Replaces the whole parameter list instead of adding to it, so a row never sees the parameters
  // of the row before. An empty vector leaves no parameters at all, which several rows need.
  static void SetParams(const std::vector<std::string> &values) {
    zelt_free_func_params_new();
    for (const std::string &v : values) {
      // The size is passed along, so an empty string still counts as a parameter and shifts the
      // positions of those after it.
      ASSERT_EQ(zelt_add_func_param_new(v.c_str(), v.size()), 0);
    }
  }

  TempDir dir_;
  std::string marks_;
  // Owned by the fixture. root_ and the pointers in rules_ are reached from this block and must
  // not be freed or used after it is gone.
  void *arena_ = nullptr;
  db_root *root_ = nullptr;
  std::unordered_map<uint64_t, chain_rule *> rules_;
};

// ---- the rule table -------------------------------------------------------------------------

// One call of the matcher and the state around it.
struct Call {
  // The defaults satisfy BaseRule, so a row names just the fields it changes. Designated
  // initialisers must follow the declaration order, so reordering these members breaks the rows
  // that set several.
  const char *function = "eval";
  std::string flow = "e|k|";
  std::optional<uint64_t> flow_length = std::nullopt;  // default: the flow's size
  std::vector<std::string> params = {};
  const char *script = kScript;  // NULL: no current script
  bool marks = true;             // the marks directory is configured
  bool global_fp = true;         // fp_table_view points to the database's table
};

// The rule is a function rather than a value so that a row states only its difference from
// BaseRule. The flow is compared even where flow_after is null, so an unexpected change of the
// flow fails the row too.
struct Case {
  const char *name;
  std::function<void(LegacyRule &)> rule;  // applied to BaseRule()
  Call call;
  int expected;
  const char *flow_after = nullptr;  // NULL: the flow is left as it was
};

// Works on a copy and returns it, so in a lambda the result must be assigned back to r. Fields set
// on r beforehand are carried over.
LegacyRule WithParamSet(LegacyRule r, std::vector<std::string> set) {
  r.use_param_set = 1;
  r.param_set = std::move(set);
  return r;
}

// Built once and returned by reference. The test walks it twice, first to create rules and then to
// call them, and pairs the two by index, so the order must not change in between.
const std::vector<Case> &RuleCases() {
  static const std::vector<Case> cases = {
      {"base rule", [](LegacyRule &) {}, {}, 1},

      // 1. Gate: match_mode 0 needs a present flow pattern; other modes do without one.
      {"mode 0 with pattern_count 0", [](LegacyRule &r) {
         // The regex "e" would match the flow and first_char still fits, so a 0 shows that mode 0
         // stops at the count.
         r.match_mode = 0;
         r.flow_pattern = Counted(0, "e");
       }, {}, 0},
      {"mode 0 with pattern_count -1", [](LegacyRule &r) {
         r.match_mode = 0;
         r.flow_pattern = Counted(-1, "e");
       }, {}, 0},
      {"mode 1 without a flow pattern", [](LegacyRule &r) {
         // Same missing flow pattern as a rejected mode 0 rule, yet mode 1 matches, since it
         // compares the prefix instead.
         r.match_mode = 1;
         r.prefix = "e|";
       }, {}, 1},

      // 3. Flow match, mode 0: anchored at the start, on flow_length bytes, study data used.
      {"flow pattern matches", [](LegacyRule &r) {
         r.match_mode = 0;
         r.flow_pattern = Re("e\\|k", true);
       }, {}, 1},
      {"flow pattern is anchored", [](LegacyRule &r) {
         r.match_mode = 0;
         // "k" stands at offset 2 of "e|k|", so a search would find it; an anchored match tries
         // offset 0 only and fails.
         r.flow_pattern = Re("k", true);
       }, {}, 0},
      {"flow pattern sees flow_length bytes", [](LegacyRule &r) {
         r.match_mode = 0;
         // The buffer holds five bytes, "e|k|x", and the length says four. "$" holds after the
         // second bar only if the "x" is not seen.
         r.flow_pattern = Re("e\\|k\\|$");
       }, {.flow = "e|k|x", .flow_length = 4}, 1},
      {"flow pattern fails", [](LegacyRule &r) {
         r.match_mode = 0;
         r.flow_pattern = Re("f");
       }, {}, 0},
      // Mode 1: the prefix, prefix_len bytes of it, within the flow.
      {"prefix matches", [](LegacyRule &r) {
         r.match_mode = 1;
         r.prefix = "e|k";
       }, {}, 1},
      {"prefix differs", [](LegacyRule &r) {
         r.match_mode = 1;
         r.prefix = "e|x";
       }, {}, 0},
      {"prefix as long as the flow", [](LegacyRule &r) {
         r.match_mode = 1;
         r.prefix = "e|k|";
       }, {}, 1},
      {"prefix_len one past the flow", [](LegacyRule &r) {
         r.match_mode = 1;
         r.prefix = "e|k|";
         // The text equals the four-byte flow, but five bytes cannot fit in it. The verdict must
         // be 0 with no byte read past the flow.
         r.prefix_len = 5;
       }, {}, 0},
      {"prefix_len shorter than the prefix text", [](LegacyRule &r) {
         r.match_mode = 1;
         r.prefix = "e|kXX";
         // Three bytes are compared, "e|k", and the "XX" after them has no effect: the recorded
         // length rules, not the length of the text.
         r.prefix_len = 3;
       }, {}, 1},
      {"prefix_len 0", [](LegacyRule &r) {
         r.match_mode = 1;
         r.prefix = "e|";
         // A zero length fails the rule here, although an empty prefix would fit any flow. Compare
         // param_suffix_len 0, which switches its condition off.
         r.prefix_len = 0;
       }, {}, 0},
      {"no prefix text", [](LegacyRule &r) {
         r.match_mode = 1;
         // A length of 2 with no text behind it has to fail rather than be compared.
         r.prefix_len = 2;
       }, {}, 0},
      // Other modes: the first byte.
      {"first_char differs", [](LegacyRule &r) { r.first_char = 'k'; }, {}, 0},
      {"mode 7 compares first_char", [](LegacyRule &r) { r.match_mode = 7; }, {}, 1},
      {"flow longer than PCRE can take", [](LegacyRule &) {},
       {.flow_length = (uint64_t{1} << 32) + 4}, 0},

      // 4-5. Type 2: a danger-marked parameter, or else the exclusion pattern.
      {"type 2, marked parameter", [](LegacyRule &r) { r.rule_type = 2; },
       {.params = {kMarkedFile}}, 1},
      {"type 2, marked parameter after another", [](LegacyRule &r) { r.rule_type = 2; },
       {.params = {"", kPlainFile, kMarkedFile}}, 1},
      {"type 2, marked relative parameter", [](LegacyRule &r) { r.rule_type = 2; },
       {.params = {"uploads/evil.php"}}, 1},
      {"type 2, neither marked nor excluded", [](LegacyRule &r) { r.rule_type = 2; },
       {.params = {kPlainFile}}, 0},
      {"type 2, no parameters", [](LegacyRule &r) { r.rule_type = 2; }, {}, 0},
      {"type 2, excluded parameter", [](LegacyRule &r) { r.rule_type = 2; },
       {.params = {kExcludedFile}}, 1},
      {"type 2, marks need a script name", [](LegacyRule &r) { r.rule_type = 2; },
       {.params = {kMarkedFile}, .script = nullptr}, 0},
      {"type 2, no marks directory", [](LegacyRule &r) { r.rule_type = 2; },
       {.params = {kMarkedFile}, .marks = false}, 0},
      {"type 2, no marks directory, excluded", [](LegacyRule &r) { r.rule_type = 2; },
       {.params = {kExcludedFile}, .marks = false}, 1},
      {"type 2, flow first", [](LegacyRule &r) {
         // The parameter is marked, so it is the first byte, 'x' against 'e', that makes this 0: a
         // mark does not replace the flow match.
         r.rule_type = 2;
         r.first_char = 'x';
       }, {.params = {kMarkedFile}}, 0},
      {"type 2, function filter", [](LegacyRule &r) {
         r.rule_type = 2;
         r.use_func_filter = 1;
         r.func_filter = std::vector<std::string>{"system"};
       }, {.params = {kMarkedFile}}, 0},
      {"type 2, param_set holds the ending", [](LegacyRule &r) {
         // "/srv/www/uploads/evil.php" ends with ".php". The row gives no flow_after, so the flow
         // must stay "e|k|"; a general rule with a matching set turns it into "E|k|".
         r = WithParamSet(r, {".php"});
         r.rule_type = 2;
       }, {.params = {kMarkedFile}}, 1},
      {"type 2, param_set lacks the ending", [](LegacyRule &r) {
         // The parameter is excluded, which alone would give 1, but it ends with ".php" and not
         // ".txt", so the set still decides.
         r = WithParamSet(r, {".txt"});
         r.rule_type = 2;
       }, {.params = {kExcludedFile}}, 0},
      {"type 2, the general conditions do not apply", [](LegacyRule &r) {
         // For a general rule these settings would be fatal: "eval" does not pass the mail check
         // and index.php does not end with ".inc". A verdict of 1 shows that type 2 never gets to
         // them.
         r.rule_type = 2;
         r.mail_check = 1;
         r.script_match_kind = SCRIPT_MATCH_SUFFIX;
         r.script_suffix = ".inc";
         r.rule_flags = RULE_FLAG_REQUEST_INIT;
       }, {.params = {kMarkedFile}}, 1},
      {"type 2, no false-positive check", [](LegacyRule &r) {
         // "z|e|" is a false positive for index.php in the database's table, yet the rule reports
         // it.
         r.rule_type = 2;
         r.first_char = 'z';
       }, {.flow = "z|e|", .params = {kMarkedFile}}, 1},
      {"type 2, a NULL function name", [](LegacyRule &r) { r.rule_type = 2; },
       {.function = nullptr, .params = {kMarkedFile}}, 1},

      // 6. Type 1: a danger-marked parameter, required.
      {"type 1, marked parameter", [](LegacyRule &r) { r.rule_type = 1; },
       {.params = {kPlainFile, kMarkedFile}}, 1},
      {"type 1, excluded is not enough", [](LegacyRule &r) { r.rule_type = 1; },
       {.params = {kExcludedFile}}, 0},
      {"type 1, no marks directory", [](LegacyRule &r) { r.rule_type = 1; },
       {.params = {kMarkedFile}, .marks = false}, 0},
      {"type 1, no script name", [](LegacyRule &r) { r.rule_type = 1; },
       {.params = {kMarkedFile}, .script = nullptr}, 0},
      {"type 1, no parameters", [](LegacyRule &r) { r.rule_type = 1; }, {}, 0},
      {"type 1, function filter passes", [](LegacyRule &r) {
         // The call's function is "eval", the first entry; the next row drops it from the list and
         // expects 0 with the same marked parameter.
         r.rule_type = 1;
         r.use_func_filter = 1;
         r.func_filter = std::vector<std::string>{"eval", "system"};
       }, {.params = {kMarkedFile}}, 1},
      {"type 1, function filter fails", [](LegacyRule &r) {
         r.rule_type = 1;
         r.use_func_filter = 1;
         r.func_filter = std::vector<std::string>{"system"};
       }, {.params = {kMarkedFile}}, 0},
      {"type 1, param_set lacks the ending", [](LegacyRule &r) {
         r = WithParamSet(r, {".txt"});
         r.rule_type = 1;
       }, {.params = {kMarkedFile}}, 0},
      {"type 1, no false-positive check", [](LegacyRule &r) {
         r.rule_type = 1;
         r.first_char = 'z';
       }, {.flow = "z|e|", .params = {kMarkedFile}}, 1},
      {"type 3 is a general rule", [](LegacyRule &r) { r.rule_type = 3; }, {}, 1},

      // 7. The mail heuristic gives a general rule's verdict, before any other condition.
      {"mail check, mail", [](LegacyRule &r) {
         // Both the suffix ".inc" and the flow "z|e|" would reject a general rule, so a 1 can only
         // come from the mail check having settled the verdict.
         r.mail_check = 1;
         r.first_char = 'z';  // a false positive of the database, which is not consulted
         r.script_match_kind = SCRIPT_MATCH_SUFFIX;
         r.script_suffix = ".inc";
       }, {.function = "mail", .flow = "z|e|"}, 1},
      {"mail check, fsockopen to port 25", [](LegacyRule &r) { r.mail_check = 1; },
       {.function = "fsockopen", .params = {"smtp.example", "25"}}, 1},
      {"mail check, fsockopen to port 80", [](LegacyRule &r) { r.mail_check = 1; },
       {.function = "fsockopen", .params = {"www.example", "80"}}, 0},
      {"mail check, another function", [](LegacyRule &r) { r.mail_check = 1; }, {}, 0},
      {"mail check, no function name", [](LegacyRule &r) { r.mail_check = 1; },
       {.function = nullptr}, 0},
      {"mail_check 2 is no mail check", [](LegacyRule &r) { r.mail_check = 2; }, {}, 1},

      // 8.1 The script condition (more in ScriptConditionTest).
      {"script suffix holds", [](LegacyRule &r) {
         r.script_match_kind = SCRIPT_MATCH_SUFFIX;
         r.script_suffix = "/index.php";
       }, {}, 1},
      {"script suffix fails", [](LegacyRule &r) {
         // "/srv/www/other.php" ends with ".php" but not with "/index.php", so the whole suffix
         // counts and not just the extension.
         r.script_match_kind = SCRIPT_MATCH_SUFFIX;
         r.script_suffix = "/index.php";
       }, {.script = kOtherScript}, 0},

      // 8.2 Parameter suffix: some parameter ends with param_suffix_len bytes of it.
      {"param suffix on the second parameter", [](LegacyRule &r) { r.param_suffix = ".so"; },
       {.params = {"/lib/a.txt", "/lib/x.so"}}, 1},
      {"param suffix not at the end", [](LegacyRule &r) { r.param_suffix = ".so"; },
       {.params = {"/lib/x.so.1"}}, 0},
      {"param suffix is the whole value", [](LegacyRule &r) { r.param_suffix = ".so"; },
       {.params = {".so"}}, 1},
      {"param suffix longer than the value", [](LegacyRule &r) { r.param_suffix = ".so"; },
       {.params = {"so"}}, 0},
      {"param suffix, no parameters", [](LegacyRule &r) { r.param_suffix = ".so"; }, {}, 0},
      {"param suffix of recorded length", [](LegacyRule &r) {
         // With length 3 only ".so" of ".sox" is compared, and "/lib/x.so" ends with that.
         r.param_suffix = ".sox";
         r.param_suffix_len = 3;
       }, {.params = {"/lib/x.so"}}, 1},
      {"param_suffix_len 0 is no condition", [](LegacyRule &r) {
         // The call has no parameters, so an active suffix condition would give 0. A length of 0
         // removes the condition.
         r.param_suffix = ".so";
         r.param_suffix_len = 0;
       }, {}, 1},

      // 8.3 match1: a prefix or an unanchored pattern, on any parameter or on parameter 0.
      {"match1 prefix", [](LegacyRule &r) { r.match1 = {MATCH_KIND_PREFIX, "http://", {}, {}}; },
       {.params = {"http://x"}}, 1},
      {"match1 prefix fails", [](LegacyRule &r) {
         r.match1 = {MATCH_KIND_PREFIX, "http://", {}, {}};
       }, {.params = {"ftp://x"}}, 0},
      {"match1 prefix on a later parameter", [](LegacyRule &r) {
         r.match1 = {MATCH_KIND_PREFIX, "http://", {}, {}};
       }, {.params = {"ftp://x", "http://x"}}, 1},
      {"match1 prefix of text_len bytes", [](LegacyRule &r) {
         // Four of the seven bytes count, "http", which is exactly the parameter. With all seven
         // the parameter would be too short.
         r.match1 = {MATCH_KIND_PREFIX, "http://", 4, {}};
       }, {.params = {"http"}}, 1},
      {"match1 needs parameters", [](LegacyRule &r) {
         r.match1 = {MATCH_KIND_PREFIX, "http://", {}, {}};
       }, {}, 0},
      {"match1 with rule_flags: parameter 0 only", [](LegacyRule &r) {
         r.match1 = {MATCH_KIND_PREFIX, "http://", {}, {}};
         r.rule_flags = RULE_FLAG_FP_TARGET_ONLY;
       }, {.params = {"ftp://x", "http://x"}}, 0},
      {"match1 with rule_flags: parameter 0 passes", [](LegacyRule &r) {
         r.match1 = {MATCH_KIND_PREFIX, "http://", {}, {}};
         r.rule_flags = RULE_FLAG_FP_TARGET_ONLY;
       }, {.params = {"http://x", "ftp://x"}}, 1},
      {"match1 with negative rule_flags: any parameter", [](LegacyRule &r) {
         r.match1 = {MATCH_KIND_PREFIX, "http://", {}, {}};
         // Negative flags do not narrow match1, so the second parameter may satisfy it. The code
         // must test for greater than zero, not for non-zero.
         r.rule_flags = -1;
       }, {.params = {"ftp://x", "http://x"}}, 1},
      {"match1 pattern, unanchored", [](LegacyRule &r) {
         // "base64_" begins at offset 2 of the second parameter, so the row covers a later
         // parameter and a match away from the start.
         r.match1 = {MATCH_KIND_PATTERN, {}, {}, Re("base64_")};
       }, {.params = {"eval", "x=base64_decode"}}, 1},
      {"match1 pattern fails", [](LegacyRule &r) {
         r.match1 = {MATCH_KIND_PATTERN, {}, {}, Re("base64_")};
       }, {.params = {"eval"}}, 0},
      {"match1 pattern without start optimisation", [](LegacyRule &r) {
         // With start optimisation PCRE would skip to the 'a' and match.
         r.match1 = {MATCH_KIND_PATTERN, {}, {}, Re("(*COMMIT)abc")};
       }, {.params = {"xyzabc"}}, 0},
      {"match1 pattern with pattern_count 0", [](LegacyRule &r) {
         // "a" would match "abc" at once; the zero count makes the pattern absent, and an absent
         // pattern fails the condition instead of skipping it.
         r.match1 = {MATCH_KIND_PATTERN, {}, {}, Counted(0, "a")};
       }, {.params = {"abc"}}, 0},
      {"match1 kind 3 is no condition", [](LegacyRule &r) {
         // There are no parameters, so either a prefix or a pattern test would fail. An unknown
         // kind has to be skipped.
         r.match1 = {3, "http://", {}, Re("x")};
       }, {}, 1},

      // 8.4 match2 on parameter 0, match3 on parameter 1.
      {"match2 holds", [](LegacyRule &r) { r.match2 = {MATCH_KIND_PREFIX, "GET", {}, {}}; },
       {.params = {"GET /"}}, 1},
      {"match2 is on parameter 0", [](LegacyRule &r) {
         // "GET /" is present, but as parameter 1. Unlike match1, match2 does not look at later
         // parameters.
         r.match2 = {MATCH_KIND_PREFIX, "GET", {}, {}};
       }, {.params = {"POST", "GET /"}}, 0},
      {"match3 holds", [](LegacyRule &r) { r.match3 = {MATCH_KIND_PATTERN, {}, {}, Re("^\\d+$")}; },
       {.params = {"x", "42"}}, 1},
      {"match3 is on parameter 1", [](LegacyRule &r) {
         r.match3 = {MATCH_KIND_PATTERN, {}, {}, Re("^\\d+$")};
       }, {.params = {"42", "x"}}, 0},
      {"match3 needs parameter 1", [](LegacyRule &r) {
         // The only parameter would satisfy the pattern, but match3 looks at position 1, which is
         // missing, and a missing parameter fails.
         r.match3 = {MATCH_KIND_PATTERN, {}, {}, Re("^\\d+$")};
       }, {.params = {"42"}}, 0},

      // 8.5 Function filter of a general rule.
      {"function filter passes", [](LegacyRule &r) {
         r.use_func_filter = 1;
         r.func_filter = std::vector<std::string>{"system", "eval"};
       }, {}, 1},
      {"function filter fails", [](LegacyRule &r) {
         r.use_func_filter = 1;
         r.func_filter = std::vector<std::string>{"system"};
       }, {}, 0},
      {"function filter without a map", [](LegacyRule &r) { r.use_func_filter = 1; }, {}, 0},
      {"function filter of an empty map", [](LegacyRule &r) {
         r.use_func_filter = 1;
         // An empty map and no map at all give the same verdict: once the filter is in use, a name
         // that is not found fails.
         r.func_filter = std::vector<std::string>{};
       }, {}, 0},
      {"function filter, no function name", [](LegacyRule &r) {
         r.use_func_filter = 1;
         r.func_filter = std::vector<std::string>{"eval"};
       }, {.function = nullptr}, 0},
      {"function filter not in use", [](LegacyRule &r) {
         // "eval" is not in the list, but use_func_filter was not set, so the list is ignored.
         r.func_filter = std::vector<std::string>{"system"};
       }, {}, 1},
      {"no function name, no filter", [](LegacyRule &) {}, {.function = nullptr}, 1},

      // 9. Parameter set: a value longer than 4 bytes ending with an entry; then the flow mark.
      {"param set found", [](LegacyRule &r) { r = WithParamSet(r, {".php", "passwd"}); },
       {.params = {"a.txt", "/etc/passwd"}}, 1, "E|k|"},
      {"param set not found", [](LegacyRule &r) { r = WithParamSet(r, {".php", "passwd"}); },
       {.params = {"a.txt"}}, 0},
      {"param set skips values of 4 bytes", [](LegacyRule &r) {
         // The value equals the entry, but it has four bytes and the set takes values longer than
         // that. The next row adds one byte, "a.php", and matches.
         r = WithParamSet(r, {".php"});
       }, {.params = {".php"}}, 0},
      {"param set takes values of 5 bytes", [](LegacyRule &r) {
         // The flow comes back as "E|k|" because a found set entry marks the flow even though the
         // rule has no flow_mark of its own.
         r = WithParamSet(r, {".php"});
       }, {.params = {"a.php"}}, 1, "E|k|"},
      {"param set, no parameters", [](LegacyRule &r) { r = WithParamSet(r, {".php"}); }, {}, 0},

      // 10. Target conditions. Bit 2: no parameter may be a target.
      {"flags 2, no target", [](LegacyRule &r) { r.rule_flags = 2; },
       {.params = {kPlainFile}}, 1},
      {"flags 2, a target", [](LegacyRule &r) { r.rule_flags = 2; },
       {.params = {kPlainFile, kTargetFile}}, 0},
      {"flags 2, no function name", [](LegacyRule &r) { r.rule_flags = 2; },
       {.function = nullptr, .params = {kPlainFile}}, 1},
      // Bit 1: a target parameter is allowed only from a script that is no target itself.
      {"flags 1, no target", [](LegacyRule &r) { r.rule_flags = 1; },
       {.params = {kPlainFile}}, 1},
      {"flags 1, a target from a plain script", [](LegacyRule &r) { r.rule_flags = 1; },
       {.params = {kTargetFile}}, 1},
      {"flags 1, a target from a target script", [](LegacyRule &r) { r.rule_flags = 1; },
       {.params = {kTargetFile}, .script = kTargetScript}, 0},
      {"flags 1, a target without a script", [](LegacyRule &r) { r.rule_flags = 1; },
       {.params = {kTargetFile}, .script = nullptr}, 0},
      {"flags 1, fopen mode r", [](LegacyRule &r) { r.rule_flags = 1; },
       {.function = "fopen", .params = {kPlainFile, "r"}}, 0},
      {"flags 1, fopen mode rb", [](LegacyRule &r) { r.rule_flags = 1; },
       {.function = "fopen", .params = {kPlainFile, "rb"}}, 0},
      {"flags 1, fopen mode rb+", [](LegacyRule &r) { r.rule_flags = 1; },
       {.function = "fopen", .params = {kPlainFile, "rb+"}}, 1},
      {"flags 1, fopen mode w", [](LegacyRule &r) { r.rule_flags = 1; },
       {.function = "fopen", .params = {kPlainFile, "w"}}, 1},
      {"flags 1, fopen without a mode", [](LegacyRule &r) { r.rule_flags = 1; },
       {.function = "fopen", .params = {kPlainFile}}, 1},
      {"flags 1, a name beginning with fopen", [](LegacyRule &r) { r.rule_flags = 1; },
       {.function = "fopen_wrapper", .params = {kPlainFile, "r"}}, 0},
      {"flags 1, another function reading", [](LegacyRule &r) { r.rule_flags = 1; },
       {.function = "xfopen", .params = {kPlainFile, "r"}}, 1},
      {"flags 1, no function name", [](LegacyRule &r) { r.rule_flags = 1; },
       {.function = nullptr, .params = {kPlainFile}}, 0},
      // Bit 4: the exemption, then no parameter may be a target.
      {"flags 4, no target", [](LegacyRule &r) { r.rule_flags = 4; },
       {.params = {kPlainFile}}, 1},
      {"flags 4, a target from a plain script", [](LegacyRule &r) { r.rule_flags = 4; },
       {.params = {kTargetFile}}, 0},
      {"flags 4, fopen mode r", [](LegacyRule &r) { r.rule_flags = 4; },
       {.function = "fopen", .params = {kPlainFile, "r"}}, 0},
      {"flags 4, no function name", [](LegacyRule &r) { r.rule_flags = 4; },
       {.function = nullptr, .params = {kPlainFile}}, 0},
      // The first applicable line decides alone.
      {"flags 3 apply bit 2: a target", [](LegacyRule &r) { r.rule_flags = 3; },
       {.params = {kTargetFile}}, 0},
      {"flags 3 apply bit 2: no exemption", [](LegacyRule &r) { r.rule_flags = 3; },
       {.function = "fopen", .params = {kPlainFile, "r"}}, 1},
      {"flags 5 apply bit 1", [](LegacyRule &r) { r.rule_flags = 5; },
       {.params = {kTargetFile}}, 1},
      {"flags 8 never match", [](LegacyRule &r) { r.rule_flags = 8; }, {}, 0},
      {"flags 16 never match", [](LegacyRule &r) { r.rule_flags = 16; }, {}, 0},
      {"negative flags skip the target conditions", [](LegacyRule &r) { r.rule_flags = -8; },
       {.params = {kTargetFile}}, 1},

      // 11. Flow mark: upper-case the first byte; 1 reports at once, others go on to step 12.
      {"flow_mark 1 skips the false-positive check", [](LegacyRule &r) { r.flow_mark = 1; },
       {.flow = "e|f|"}, 1, "E|f|"},
      {"flow_mark 2 is checked upper-cased", [](LegacyRule &r) { r.flow_mark = 2; },
       {.flow = "e|f|"}, 0, "E|f|"},
      {"flow_mark -1 upper-cases", [](LegacyRule &r) { r.flow_mark = -1; }, {}, 1, "E|k|"},
      {"flow_mark 0 leaves the flow", [](LegacyRule &) {}, {.flow = "e|f|"}, 1},
      {"flow_mark with a non-letter", [](LegacyRule &r) {
         // '|' has no upper case, so the flow stays as it was while the rule still reports. "|e|"
         // has three bytes, and its length follows from the string.
         r.flow_mark = 1;
         r.first_char = '|';
       }, {.flow = "|e|"}, 1},
      {"flow_mark after a failing condition", [](LegacyRule &r) {
         // No parameter is given, so the suffix condition fails. The flow must keep its small 'e':
         // marking is done only after the conditions have passed.
         r.flow_mark = 1;
         r.param_suffix = ".so";
       }, {}, 0},

      // 12. False positives: the rule's own table, else the database's, never the fallback.
      {"database table: a false positive", [](LegacyRule &r) { r.first_char = 'z'; },
       {.flow = "z|e|"}, 0},
      {"database table: another script", [](LegacyRule &r) { r.first_char = 'z'; },
       {.flow = "z|e|", .script = kOtherScript}, 1},
      {"database table: no fallback", [](LegacyRule &r) { r.first_char = 'q'; },
       {.flow = "q|e|", .script = kOtherScript}, 1},
      {"database table: flow_length bytes", [](LegacyRule &) {},
       {.flow = "e|y|zz", .flow_length = 4}, 0},
      {"database table: the whole flow", [](LegacyRule &) {}, {.flow = "e|y|zz"}, 1},
      {"no database table", [](LegacyRule &r) { r.first_char = 'z'; },
       {.flow = "z|e|", .global_fp = false}, 1},
      {"own table: a false positive", [](LegacyRule &r) {
         // The rule's own pattern matches "e|k|", which no database entry does, so the 0 comes
         // from the rule's table.
         r.fp_table.keys = {LegacyFpKey{"index.php", {FpEntry("e\\|k")}}};
       }, {}, 0},
      {"own table replaces the database's", [](LegacyRule &r) {
         // The database's table would reject "z|e|", but a rule with its own table uses that one
         // alone, and "e\|k" does not match.
         r.first_char = 'z';
         r.fp_table.keys = {LegacyFpKey{"index.php", {FpEntry("e\\|k")}}};
       }, {.flow = "z|e|"}, 1},
      {"own table without a database table", [](LegacyRule &r) {
         r.fp_table.keys = {LegacyFpKey{"index.php", {FpEntry("e\\|k")}}};
       }, {.global_fp = false}, 0},
  };
  return cases;
}

// Rule i of a table gets id 1000 + i. Both table tests may use the same range, as their databases
// are separate.
constexpr uint64_t kFirstCaseId = 1000;

// All rules go into a single database, so the dump is written and restored once. The state of a
// call is then set completely for each row, which keeps rows independent of their order.
TEST_F(MatcherTest, RuleTable) {
  const std::vector<Case> &cases = RuleCases();
  LegacyDatabase db = BaseDatabase();
  for (size_t i = 0; i < cases.size(); ++i) {
    LegacyRule rule = BaseRule();
    cases[i].rule(rule);
    // Set after the row's lambda has run, so a row cannot break the link between its index and its
    // rule.
    rule.rule_id = kFirstCaseId + i;
    db.rules.push_back(rule);
  }
  Load(db);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    const Call &call = c.call;
    SCOPED_TRACE(c.name);
    zelt_set_cur_php_fname(call.script, nullptr, 1);
    SetParams(call.params);
    zelt_set_malware_directory_config(call.marks ? marks_.c_str() : nullptr);
    // The matcher reads the database's false positives through this global, so it is set on every
    // pass; a null left by one row would otherwise disable the check for the rows after it.
    fp_table_view = call.global_fp ? &root_->fp_table : nullptr;

    // A writable copy, because the matcher may upper-case the first byte in place and the table
    // itself is const.
    std::string flow = call.flow;
    // The override may differ from the buffer size. The row with 2^32 + 4 passes 4294967300 for a
    // four-byte flow: cut to 32 bits that would be 4 and match, so the length must be refused
    // before any narrowing.
    const uint64_t length = call.flow_length.value_or(flow.size());
    EXPECT_EQ(zelt_default_recognizer_rule_match(Rule(kFirstCaseId + i), flow.data(), length,
                                                 call.function),
              c.expected);
    // Compares the entire buffer, including bytes beyond flow_length, so a write outside the first
    // byte is noticed as well.
    EXPECT_EQ(flow, c.flow_after != nullptr ? c.flow_after : call.flow);
  }
}

// ---- whitelists -----------------------------------------------------------------------------

TEST_F(MatcherTest, WhitelistedRulesNeverMatch) {
  LegacyDatabase db = BaseDatabase();
  // All five rules would match the call, so a 0 can only come from a whitelist. The last id is
  // 4294967303, whose low 32 bits are 7, the same as the first rule's.
  for (uint64_t id : {uint64_t{7}, uint64_t{8}, uint64_t{9}, uint64_t{120},
                      (uint64_t{1} << 32) | 7}) {
    LegacyRule rule = BaseRule();
    rule.rule_id = id;
    db.rules.push_back(rule);
  }
  Load(db);

  // Id 120 stands before 7, so identifiers are not given in ascending order. Id 9 has its own
  // record and is expected to be rejected for other.php too, a script without any record here.
  const std::string v3 = rules::WhitelistV3File({
      {"/srv/www/index.php", {120, 7}},
      {"", {9}},
      {"/srv/www/all.php", {}},
  });
  // The entry without identifiers is not the last one: a last entry with n = 0 is not read.
  const std::string v4 = rules::WhitelistV4File({
      {"/srv/www/none.php", {}},
      {"/srv/www/all.php", {0}},
      {"", {9}},
      {"/srv/www/index.php", {7}},
  });
  // The records are built by the version 3 helper and list ids 7 and 9; the version number in the
  // header is what makes the reader ignore them.
  const std::string v5 = rules::WhitelistHeader(5) +
                         rules::WhitelistV3Record("/srv/www/index.php", {7}) +
                         rules::WhitelistV3Record("", {9});
  // Rows point at the local strings above, which therefore have to outlive the loop. The script
  // and id select the rule and the lists, and the file decides the verdict.
  const struct {
    const std::string *file;
    const char *script;
    uint64_t id;
    int expected;
  } cases[] = {
      {&v3, "/srv/www/index.php", 7, 0},
      {&v3, "/srv/www/index.php", 120, 0},
      {&v3, "/srv/www/index.php", 8, 1},
      {&v3, "/srv/www/index.php", (uint64_t{1} << 32) | 7, 0},  // the low 32 bits are the key
      {&v3, "/srv/www/index.php", 9, 0},                        // the global list
      {&v3, "/srv/www/other.php", 7, 1},
      {&v3, "/srv/www/other.php", 9, 0},
      {&v3, "/srv/www/all.php", 8, 0},  // an empty version 3 list whitelists every rule
      {&v3, "/srv/www/all.php", 120, 0},
      {&v4, "/srv/www/none.php", 7, 1},  // n = 0 whitelists nothing
      {&v4, "/srv/www/none.php", 9, 0},
      {&v4, "/srv/www/all.php", 8, 0},  // a first identifier 0 whitelists every rule
      {&v4, "/srv/www/index.php", 7, 0},
      {&v4, "/srv/www/index.php", 8, 1},
      {&v5, "/srv/www/index.php", 7, 1},  // other versions whitelist nothing
      {&v5, "/srv/www/index.php", 9, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.script) + " / " + std::to_string(c.id));
    // Loaded anew for each row, so rows of different versions can follow one another without
    // mixing their lists.
    LoadWhitelist(*c.file);
    zelt_set_cur_php_fname(c.script, nullptr, 1);
    std::string flow = "e|k|";
    EXPECT_EQ(zelt_default_recognizer_rule_match(Rule(c.id), flow.data(), flow.size(), "eval"),
              c.expected);
  }
}

// ---- function filter lookups ----------------------------------------------------------------

TEST_F(MatcherTest, FunctionFilterKeepsItsLastLookup) {
  LegacyDatabase db = BaseDatabase();
  LegacyRule rule = BaseRule();
  rule.rule_id = 1;
  rule.use_func_filter = 1;
  rule.func_filter = std::vector<std::string>{"system"};
  // match2 is checked before the function filter, which lets the test stop a call short of the
  // lookup by changing parameter 0.
  rule.match2 = {MATCH_KIND_PREFIX, "GET", {}, {}};
  db.rules.push_back(rule);
  Load(db);
  chain_rule *r = Rule(1);
  // The filter keeps the outcome of its latest lookup in lookup_result, so the test can see
  // whether a call got as far as the filter.
  typed_map *filter = r->func_filter;
  ASSERT_NE(filter, nullptr);
  zelt_set_cur_php_fname(kScript, nullptr, 1);

  std::string flow = "e|k|";
  SetParams({"GET /"});
  EXPECT_EQ(zelt_default_recognizer_rule_match(r, flow.data(), flow.size(), "system"), 1);
  // Copied out right away, since the next lookup through the same map overwrites the field.
  void *found = filter->lookup_result;
  EXPECT_NE(found, nullptr);

  // A condition before the filter fails: no lookup is made.
  SetParams({"POST"});
  // "exec" is not in the filter, so the verdict would be 0 either way. The unchanged lookup_result
  // is what proves that match2 ended the call first.
  EXPECT_EQ(zelt_default_recognizer_rule_match(r, flow.data(), flow.size(), "exec"), 0);
  void *kept = filter->lookup_result;
  EXPECT_EQ(kept, found);

  SetParams({"GET /"});
  // Same function as before, but now match2 holds and the filter is reached, so the failed lookup
  // replaces the old result with null.
  EXPECT_EQ(zelt_default_recognizer_rule_match(r, flow.data(), flow.size(), "exec"), 0);
  void *missed = filter->lookup_result;
  EXPECT_EQ(missed, nullptr);
}

TEST_F(MatcherTest, MissingRuleOrFlowNeverMatches) {
  // Made before Load, so a null rule has to be refused without a database, a script name or
  // parameters being set.
  EXPECT_EQ(zelt_default_recognizer_rule_match(nullptr, nullptr, 0, "eval"), 0);
  LegacyDatabase db = BaseDatabase();
  LegacyRule rule = BaseRule();
  rule.rule_id = 1;
  db.rules.push_back(rule);
  Load(db);
  // The rule is valid and the length is 4, so the null flow pointer itself must be noticed before
  // the first byte is compared.
  EXPECT_EQ(zelt_default_recognizer_rule_match(Rule(1), nullptr, 4, "eval"), 0);
}

// ---- script condition -----------------------------------------------------------------------

TEST_F(MatcherTest, ScriptCondition) {
  struct ScriptCase {
    const char *name;
    std::function<void(LegacyRule &)> rule;
    const char *script;  // NULL: no current script
    int expected;
  };
  // Builds the rule change for a suffix row. Text and length are captured by value, because the
  // returned function is called after this one has ended; the text pointer must refer to a string
  // literal.
  auto suffix = [](const char *text, std::optional<uint64_t> length = std::nullopt) {
    return [text, length](LegacyRule &r) {
      r.script_match_kind = SCRIPT_MATCH_SUFFIX;
      // A null text leaves the suffix unset while the length below is still recorded, which gives
      // the "suffix without text" row a length with nothing behind it.
      if (text != nullptr) r.script_suffix = text;
      r.script_suffix_len = length;
    };
  };
  auto pattern = [](LegacyPattern p) {
    return [p](LegacyRule &r) {
      r.script_match_kind = SCRIPT_MATCH_PATTERN;
      r.script_pattern = p;
    };
  };
  // Recorded length 4 cuts ".phpx" to ".php", so index.php passes. The name with "(12) : eval()'d
  // code" passes too, so the suffix is tested on "/srv/www/a.php". "www" is at offset 5 of
  // kScript: a plain search finds it, but with (*COMMIT) the failed attempt at offset 0 ends the
  // search.
  const ScriptCase cases[] = {
      {"no condition", [](LegacyRule &) {}, nullptr, 1},
      {"kind 3 is no condition", [](LegacyRule &r) {
         // index.php does not end with ".inc", so treating kind 3 as a suffix would give 0.
         r.script_match_kind = 3;
         r.script_suffix = ".inc";
       }, kScript, 1},
      {"suffix .php of index.php", suffix(".php"), "index.php", 1},
      {"suffix longer than the name", suffix(".php"), "php", 0},
      {"suffix as long as the name", suffix("index.php"), "index.php", 1},
      {"suffix differs", suffix(".inc"), kScript, 0},
      {"suffix of recorded length", suffix(".phpx", 4), kScript, 1},
      {"suffix of length 0", suffix(".php", 0), kScript, 0},
      {"suffix without text", suffix(nullptr, 4), kScript, 0},
      {"suffix, no script name", suffix(".php"), nullptr, 0},
      {"suffix of the corrected name", suffix(".php"), "/srv/www/a.php(12) : eval()'d code", 1},
      {"pattern matches", pattern(Re("^/srv/")), kScript, 1},
      {"pattern fails", pattern(Re("^/var/")), kScript, 0},
      {"pattern is unanchored", pattern(Re("www")), kScript, 1},
      {"pattern without start optimisation", pattern(Re("(*COMMIT)www")), kScript, 0},
      {"pattern with pattern_count 0", pattern(Counted(0, "www")), kScript, 0},
      {"pattern on the empty name", pattern(Re("^$")), nullptr, 1},
  };
  LegacyDatabase db = BaseDatabase();
  for (size_t i = 0; i < std::size(cases); ++i) {
    LegacyRule rule = BaseRule();
    cases[i].rule(rule);
    rule.rule_id = kFirstCaseId + i;
    db.rules.push_back(rule);
  }
  Load(db);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    zelt_set_cur_php_fname(cases[i].script, nullptr, 1);
    // Calls the precheck directly, so flow, parameters and false positives play no part and a
    // failure points at the script condition itself.
    EXPECT_EQ(zelt_precheck_script_ext(Rule(kFirstCaseId + i)), cases[i].expected);
  }
  // A null rule yields 0, whereas a rule without a script condition yields 1, as the first row
  // shows.
  EXPECT_EQ(zelt_precheck_script_ext(nullptr), 0);
}

}  // namespace
}  // namespace zelt
