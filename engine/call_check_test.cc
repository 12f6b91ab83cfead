/*
 * Drives zelt_check_call against small rule sets written to a temporary directory, then reads back
 * the verdict, the flow buffer and the parameter store. A test loads a set, opens the flow buffer
 * and makes calls through a helper that looks up the handle by name. The loaded set and the flow
 * are library state that outlives a call, so the order of calls inside a test matters: a code
 * added by one call is still in the flow the next one is checked against. The last test swaps the
 * legacy set for a combined one with per-script rules behind it.
 */
#include "zelt/call.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/combined_db_writer.h"
#include "rules/file_bytes.h"
#include "rules/legacy_db_writer.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "zelt/buffers.h"
#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/loader.h"
#include "zelt/params.h"
#include "zelt/settings.h"

namespace zelt {
namespace {

using rules::LegacyDescription;
using rules::LegacyRule;
using testing::PrefixRule;
using testing::TempDir;

// Log mode off, level 0, group key 0, action 1. With log mode off a call that matches no rule
// keeps result 0.
constexpr call_settings kSettings = {0, 0, 0, 1};

// eval ('e', parameter patterns) and fopen ('o', no checks) are hooked; assert is only in
// func_dict_extra. Rule 1001 matches an upper-cased eval, 1002 any flow of assert (its function
// filter), 120001 a fopen (the internal recognizer's band).
LegacyDescription LegacySet() {
  LegacyDescription d;
  auto &db = d.database;
  db.func_dict.push_back({"eval", {'e', '+', FUNC_CHECK_PATTERNS}});
  // No check flags, so CallCode skips the parameter check and the code stays 'o' whatever the
  // arguments are.
  db.func_dict.push_back({"fopen", {'o', ' ', 0}});
  db.func_dict_extra.push_back("assert");
  rules::LegacyParamPattern p;
  p.pattern.regex = "base64_decode";
  db.param_patterns.push_back(p);
  // Needs the upper-case code at the front of the flow, so it matches only right after a call
  // whose parameter check found something.
  db.rules.push_back(PrefixRule(1001, "E|"));
  LegacyRule by_name = PrefixRule(1002, "");
  by_name.match_mode = 0;
  by_name.flow_pattern.regex = "";  // every flow, the empty one too
  by_name.use_func_filter = 1;
  by_name.func_filter = std::vector<std::string>{"assert"};
  db.rules.push_back(by_name);
  db.rules.push_back(PrefixRule(120001, "o|"));
  // The group has to be a default one: kSettings passes group key 0, and GroupEntered refuses that
  // key for other groups. Members are tried in this order and the first match wins.
  db.groups.push_back({0, "general", 1, {1001, 1002, 120001}});
  return d;
}

class CallCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibraryState(); }
  void TearDown() override {
    zelt_free_global_copy();
    zelt_set_opts_base_dir(nullptr);
  }

  // The ASSERT ends only this helper when loading fails, not the test that called it. The flow
  // buffer is opened here because without it the checks would see an empty flow and the prefix
  // rules could not match.
  void LoadLegacy() {
    ASSERT_EQ(testing::InstallAndLoadLegacy(LegacySet(), dir_.path()), ZELT_COPY_LOADED);
    zelt_queue_buffer_init(0);
  }

  // One call of function with args, as a host makes it.
  call_verdict Call(const char *function, std::vector<std::string> args = {},
                    const call_settings &settings = kSettings) {
    // The pointers refer to the strings in args, which is held by value and so stays alive until
    // the check returns.
    std::vector<const char *> values;
    std::vector<uint64_t> lengths;
    for (const std::string &a : args) {
      values.push_back(a.c_str());
      lengths.push_back(a.size());
    }
    call_verdict v;
    // Filled with a nonzero pattern so that a field the check failed to write would show up as
    // garbage instead of passing for 0.
    std::memset(&v, 0x5A, sizeof v);
    // The handle is looked up for every call, so none is kept across a reload.
    const int r = zelt_check_call(zelt_call_handle(function), values.data(), lengths.data(),
                                  static_cast<int>(values.size()), kScript, &settings, &v);
    EXPECT_EQ(r, v.result);
    return v;
  }

  static constexpr char kScript[] = "/var/www/site/index.php";
  TempDir dir_;
};

TEST_F(CallCheckTest, HandlesNeedALoadedSetAndAName) {
  EXPECT_EQ(zelt_call_handle("eval"), nullptr);
  LoadLegacy();
  EXPECT_EQ(zelt_call_handle(nullptr), nullptr);
  EXPECT_EQ(zelt_call_handle_code(nullptr), 0);
  zelt_free_global_copy();
  EXPECT_EQ(zelt_call_handle("eval"), nullptr);
}

// Names are compared with case, so "EVAL" gets code 0 like any unknown name.
TEST_F(CallCheckTest, LegacyHandlesCarryTheDictionaryCode) {
  LoadLegacy();
  const struct {
    const char *name;
    int code;
  } cases[] = {{"eval", 'e'}, {"fopen", 'o'}, {"assert", 0}, {"strlen", 0}, {"EVAL", 0}};
  for (const auto &c : cases) {
    const call_handle *h = zelt_call_handle(c.name);
    // Checked apart from the code, since a null handle also reads as code 0 and would pass for a
    // name without a code.
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(zelt_call_handle_code(h), c.code) << c.name;
  }
}

TEST_F(CallCheckTest, ParameterCheckUpperCasesTheCodeBeforeItIsAdded) {
  LoadLegacy();
  const call_verdict plain = Call("eval", {"echo 1;"});
  EXPECT_EQ(plain.code, 'e');
  EXPECT_EQ(plain.result, 0);
  EXPECT_STREQ(zelt_queue_buffer_string(), "e|");

  // The parameter check changes CallCode's local copy of the function info, so the handle itself
  // keeps 'e'. The new code goes to the front: "e|" becomes "E|e|", which begins with the "E|"
  // that rule 1001 wants.
  const call_verdict detected = Call("eval", {"base64_decode('x')"});
  EXPECT_EQ(detected.code, 'E');
  EXPECT_STREQ(zelt_queue_buffer_string(), "E|e|");
  EXPECT_EQ(detected.result, 1);
  EXPECT_EQ(detected.recognizer, RECOGNIZER_COMMON);
  EXPECT_EQ(detected.chain_id, 1001);
  EXPECT_STREQ(detected.rule_text, "rule 1001");
  EXPECT_STREQ(detected.recognizer_name, "Common recognizer");
  EXPECT_EQ(detected.action, 1);
  EXPECT_EQ(detected.open_read, 0);
}

TEST_F(CallCheckTest, AHandleWithNoCodeAddsNothingAndIsCheckedWithItsName) {
  LoadLegacy();
  Call("eval", {"x"});
  // The flow is still "e|" from the eval call, so rule 1001 fails on the lower-case letter and
  // rule 1002 matches through its function filter alone.
  const call_verdict by_name = Call("assert", {"1"});
  EXPECT_EQ(by_name.code, '\0');
  EXPECT_EQ(by_name.chain_id, 1002);
  EXPECT_STREQ(zelt_queue_buffer_string(), "e|");
  const call_verdict unknown = Call("strlen", {"abc"});
  EXPECT_EQ(unknown.code, '\0');
  EXPECT_EQ(unknown.result, 0);
  EXPECT_EQ(unknown.chain_id, 0);
  EXPECT_STREQ(zelt_queue_buffer_string(), "e|");
}

TEST_F(CallCheckTest, VerdictCarriesTheActionAndTheSettings) {
  LoadLegacy();
  // The internal recognizer's verdict takes no action.
  const call_verdict internal = Call("fopen", {"/etc/passwd", "r"});
  // Chain id 120001 is above 119999, so ApplyInternalRecognizer replaces the common recognizer
  // after the rule has matched.
  EXPECT_EQ(internal.result, 1);
  EXPECT_EQ(internal.recognizer, RECOGNIZER_INTERNAL);
  EXPECT_EQ(internal.chain_id, 120001);
  EXPECT_EQ(internal.action, 0);
  // A level above every rule's: nothing is tried, and the log mode gives its verdict.
  const call_settings logging = {1, 5, 0, 1};
  // The flow is now "o|o|" and would match rule 120001 again, but level 5 makes RuleEligible
  // reject it. ApplyLogMode then turns result 0 into 1 with chain id 0.
  const call_verdict logged = Call("fopen", {"/etc/passwd", "r"}, logging);
  EXPECT_EQ(logged.result, 1);
  EXPECT_EQ(logged.recognizer, RECOGNIZER_LOG);
  EXPECT_EQ(logged.chain_id, 0);
  EXPECT_EQ(logged.action, 1);
}

TEST_F(CallCheckTest, ArgumentsGoIntoTheStoreAndTheScriptBecomesCurrent) {
  LoadLegacy();
  const call_handle *h = zelt_call_handle("fopen");
  // No lengths: NUL-terminated texts; a NULL argument is the empty value; ten are kept.
  const char *args[12] = {"a", nullptr, "ccc", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  call_verdict v;
  zelt_check_call(h, args, nullptr, 12, "/srv/a.php", &kSettings, &v);
  ASSERT_EQ(zelt_get_params_new_numb(), 10);
  int index = 2;
  int length = 0;
  EXPECT_STREQ(zelt_get_params_index_new(&index, &length), "ccc");
  EXPECT_EQ(length, 3);
  // The null argument keeps its slot, which is why "ccc" was found at index 2 and not 1.
  index = 1;
  EXPECT_STREQ(zelt_get_params_index_new(&index, &length), "");
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(zelt_get_cur_php_fname(), "/srv/a.php");

  // Lengths are taken as given; a NULL script keeps the current one.
  const char *binary[] = {"ab\0cd"};
  const uint64_t lengths[] = {5};
  // The store is emptied before each call's arguments go in, so the count drops from 10 to 1.
  // Length 5 reaches past the embedded NUL, where strlen would stop at 2.
  zelt_check_call(h, binary, lengths, 1, nullptr, &kSettings, &v);
  ASSERT_EQ(zelt_get_params_new_numb(), 1);
  index = 0;
  zelt_get_params_index_new(&index, &length);
  EXPECT_EQ(length, 5);
  EXPECT_STREQ(zelt_get_cur_php_fname(), "/srv/a.php");
}

TEST_F(CallCheckTest, MissingHandleSettingsOrVerdictDoNothing) {
  LoadLegacy();
  const call_handle *h = zelt_call_handle("eval");
  call_verdict v;
  // Pass 0 has settings but no handle, pass 1 a handle but no settings. Both must return after the
  // verdict is zeroed.
  for (int which = 0; which < 2; ++which) {
    std::memset(&v, 0x5A, sizeof v);
    const int r = zelt_check_call(which == 0 ? nullptr : h, nullptr, nullptr, 0, kScript,
                                  which == 0 ? &kSettings : nullptr, &v);
    EXPECT_EQ(r, 0);
    const call_verdict zero = {};
    EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0) << which;
  }
  EXPECT_EQ(zelt_check_call(h, nullptr, nullptr, 0, kScript, &kSettings, nullptr), 0);
  // The early returns come before any code is added, so even the calls with a valid eval handle
  // leave the flow empty.
  EXPECT_STREQ(zelt_queue_buffer_string(), "");
}

TEST_F(CallCheckTest, WithoutAFlowBufferTheCheckSeesTheEmptyFlow) {
  LoadLegacy();
  zelt_free_queue();
  ResetLibraryState();
  ASSERT_EQ(testing::InstallAndLoadLegacy(LegacySet(), dir_.path()), ZELT_COPY_LOADED);
  // assert has no code and rule 1002 accepts an empty flow, so the function name alone decides.
  const call_verdict v = Call("assert");
  EXPECT_EQ(v.chain_id, 1002);
  EXPECT_EQ(zelt_queue_buffer_string(), nullptr);
}

// Every load releases the handles of the one before (the sanitizer build sees a leak if not).
TEST_F(CallCheckTest, HandlesAreTakenAgainAfterEveryLoad) {
  LoadLegacy();
  for (int load = 0; load < 3; ++load) {
    // Looked up inside the loop because the reload at the end of each pass releases this handle.
    const call_handle *h = zelt_call_handle("eval");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zelt_call_handle_code(h), 'e');
    ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  }
}

// ---- the combined set -------------------------------------------------------------------------

TEST_F(CallCheckTest, CombinedHandlesHoldTheFunctionRule) {
  rules::CombinedDatabase db;
  db.initial_state = rules::CombinedWords{0x2};
  // The pattern's number 20 is the one the chain's mask asks for below, so a flow holding "x|"
  // leads to chain 30001.
  db.scanners = {{"flow", {{"x\\|", 20, 0}}}};
  rules::CombinedFunctionRule exec = rules::MakeFunctionRule("exec", 'x', kPdFlagScanFlow);
  // Must equal the scanner's name above.
  exec.flow_scanner = "flow";
  rules::CombinedChain chain;
  chain.chain_id = 30001;
  chain.group = rules::CombinedGroup{0, 1};
  chain.chain_name = "exec";
  chain.mask = rules::CombinedBits({20});
  exec.chains.push_back(chain);
  db.function_rules.push_back(exec);
  db.function_rules.push_back(rules::MakeFunctionRule("assert", 0, 1));
  // "*" rules of the per-script fallback, which a name the set lacks is checked against.
  LegacyDescription scripts;
  LegacyRule by_name = PrefixRule(6001, "x|");
  by_name.use_func_filter = 1;
  by_name.func_filter = std::vector<std::string>{"strlen"};
  scripts.scripts.push_back({"*", "all", std::vector<LegacyRule>{by_name}});
  testing::WriteLegacyFiles(scripts, dir_.path());
  rules::WriteFile(dir_.path() + "/.zelt-lock", "");
  rules::WriteCombinedDatabase(db, dir_.path() + "/" + rules::kCombinedSecondFile);
  ASSERT_EQ(zelt_set_opts_base_dir(dir_.path().c_str()), 0);
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  ASSERT_EQ(zelt_get_database_version(), 1);
  zelt_queue_buffer_init(1);

  EXPECT_EQ(zelt_call_handle_code(zelt_call_handle("exec")), 'x');
  EXPECT_EQ(zelt_call_handle_code(zelt_call_handle("assert")), 0);
  EXPECT_EQ(zelt_call_handle_code(zelt_call_handle("strlen")), 0);

  // This call has to come first: it puts "x|" into the flow, which the strlen check at the end
  // needs for rule 6001. The handle holds a function rule, so zelt_pd_database_check runs instead
  // of the group walk.
  const call_verdict exec_call = Call("exec", {"ls"});
  EXPECT_EQ(exec_call.code, 'x');
  EXPECT_EQ(exec_call.chain_id, 30001);
  EXPECT_STREQ(exec_call.rule_text, "exec");
  EXPECT_STREQ(zelt_queue_buffer_string(), "x|");
  // No letter: nothing is added; the rule is checked (without chains it finds nothing).
  const call_verdict assert_call = Call("assert", {"1"});
  EXPECT_EQ(assert_call.code, '\0');
  EXPECT_EQ(assert_call.result, 0);
  // A name the set lacks: the per-script rules, under its name.
  const call_verdict unknown = Call("strlen", {"abc"});
  EXPECT_EQ(unknown.code, '\0');
  // The handle has no function rule, so zelt_check_chain runs and falls back to the script rules.
  EXPECT_EQ(unknown.chain_id, 6001);
  EXPECT_STREQ(zelt_queue_buffer_string(), "x|");
}

}  // namespace
}  // namespace zelt
