#include <gtest/gtest.h>
#include <pcre.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/database_internal.h"
#include "database/whitelist_internal.h"
#include "request/settings_internal.h"
#include "rules/legacy_db_writer.h"
#include "stats/counters_internal.h"
#include "testing/chain_result_expect.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "zelt/chain.h"
#include "zelt/database.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/stats.h"
#include "zelt/storage.h"

namespace zelt {
namespace {

using testing::ExpectLogDefault;
using testing::ExpectNothingFound;
using testing::PrefixRule;
using testing::TimedIds;

using rules::LegacyDescription;
using rules::LegacyGroup;
using rules::LegacyRule;
using rules::LegacyScript;
using testing::TempDir;

constexpr char kMatches[] = "ev|";  // prefix of every flow checked below
constexpr char kFails[] = "qq|";    // prefix of none

class ChainCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    LoadExclusionPattern();
    zelt_counter_saver_set_active(1, 1);
  }
  void TearDown() override {
    Unload();
    ResetLibraryState();
  }

  // Rules of rule_type 2 match through the exclusion list: its pattern matches the one
  // parameter of every call checked here.
  void LoadExclusionPattern() {
    testing::InstallExclusionPattern(dir_.path(), "xfile");
    ASSERT_NE(Settings().exclude_list_data, nullptr);
    ASSERT_EQ(zelt_add_func_param_new("xfile", 5), 0);
  }

  // Writes the description's files to a fresh directory and loads them as the loader does:
  // the rules database restored from its arena dump, the global copy state set, the script
  // index loaded.
  void Load(const LegacyDescription &description) {
    Unload();
    const std::string base = dir_.File("db" + std::to_string(loads_++));
    testing::WriteLegacyFiles(description, base, /*mapped=*/false);
    ASSERT_EQ(zelt_set_opts_base_dir(base.c_str()), 0);
    arena_ = brp_restore_dump((base + "/" + rules::kRulesFile).c_str(), ZELT_DUMP_KEY);
    ASSERT_NE(arena_, nullptr);
    auto *root = static_cast<db_root *>(brp_get_pointer_with_number(arena_, 0));
    ASSERT_NE(root, nullptr);
    InstallGlobalCopy(root);
    zelt_load_script_rules();
  }
  void Load(std::vector<LegacyRule> rules, std::vector<LegacyGroup> groups,
            std::vector<LegacyScript> scripts = {}) {
    LegacyDescription d;
    d.database.rules = std::move(rules);
    d.database.groups = std::move(groups);
    d.scripts = std::move(scripts);
    Load(d);
  }
  void Unload() {
    zelt_reset_script_rules();
    zelt_free_script_index();
    ClearGlobalCopy();
    std::free(arena_);
    arena_ = nullptr;
  }

  // The verdict for a call of function on flow; the record starts out filled with garbage and
  // the timings from empty.
  static chain_result Check(int log_mode = 0, int min_level = 0, int group_key = 0,
                            const std::string &flow = "ev|kl|", const char *function = "eval") {
    chain_result result;
    std::memset(&result, 0xA5, sizeof result);
    std::string buffer = flow;
    zelt_counter_saver_reset();
    zelt_check_chain(nullptr, &result, log_mode, function, buffer.data(), buffer.size(), min_level,
                     group_key);
    return result;
  }

  // The rule_info pointer of the first member of the first group of the loaded database.
  static const char *FirstMemberText() {
    return global_copy_root->group_list->members->rule->rule_info;
  }

  TempDir dir_;
  void *arena_ = nullptr;
  int loads_ = 0;
};

// ---- the result record ----------------------------------------------------------------------

TEST(ChainResultTest, HasNaturalLayoutInTheDocumentedOrder) {
  EXPECT_EQ(offsetof(chain_result, result), 0u);
  EXPECT_EQ(offsetof(chain_result, recognizer), 4u);
  EXPECT_EQ(offsetof(chain_result, chain_id), 8u);
  EXPECT_EQ(offsetof(chain_result, aux_code), 12u);
  EXPECT_EQ(offsetof(chain_result, rule_text), 16u);
  EXPECT_EQ(offsetof(chain_result, recognizer_name), 24u);
  EXPECT_EQ(offsetof(chain_result, chain_category), 32u);
  EXPECT_EQ(sizeof(chain_result), 40u);
}

// One matching (or failing) rule in a default group, every field of the verdict.
TEST_F(ChainCheckTest, VerdictFieldsFollowTheMatchedRule) {
  struct Case {
    uint64_t rule_id;
    int32_t rule_kind;
    int32_t rule_type;
    bool matches;
    bool rce;
    int log_mode;
    // expected
    int32_t recognizer;  // 0: nothing found; RECOGNIZER_LOG: the log default
    int32_t chain_id;
    int32_t category;
  };
  constexpr int32_t kC = RECOGNIZER_COMMON;
  constexpr int32_t kI = RECOGNIZER_INTERNAL;
  const Case cases[] = {
      {1000, 0, 0, true, false, 0, kC, 1000, 0},
      {79999, 0, 0, true, false, 0, kC, 79999, 0},
      {80000, 0, 0, true, false, 0, kC, 80000, 1},
      {119999, 0, 0, true, false, 0, kC, 119999, 1},
      {120000, 0, 0, true, false, 0, kI, 120000, 0},
      {2000000, 0, 0, true, false, 0, kI, 2000000, 0},
      {79999, 1, 0, true, false, 0, kC, 79999, 1},
      {1000, 1, 2, true, false, 0, kC, 1000, 2},
      {1000, 0, 2, true, false, 0, kC, 1000, 2},
      {1000, 4, 2, true, false, 0, kC, 1000, 0},
      {90000, 4, 2, true, false, 0, kC, 90000, 1},
      {90000, 4, 0, true, false, 0, kC, 90000, 1},
      {1000, 3, 1, false, false, 0, 0, 0, 0},  // type 1 needs a marked file: never matches here
      // The band is of rule_id; the chain id is its low 32 bits, taken as signed.
      {0x100000000ull + 90000, 0, 0, true, false, 0, kC, 90000, 0},
      {0x100000000ull + 130000, 0, 0, true, false, 0, kI, 130000, 0},
      {0xFFFFFFFFull, 0, 0, true, false, 0, kC, -1, 0},
      {0x80000000ull, 0, 0, true, false, 0, kC, INT32_MIN, 0},
      // RCE-logger mode turns a found rule internal, never nothing into something.
      {1000, 0, 0, true, true, 0, kI, 1000, 0},
      {90000, 0, 2, true, true, 1, kI, 90000, 2},
      {1000, 0, 0, false, true, 0, 0, 0, 0},
      // Log mode: a found rule stays as found; nothing found becomes the log default.
      {1000, 0, 0, true, false, 1, kC, 1000, 0},
      {120000, 0, 0, true, false, 1, kI, 120000, 0},
      {1000, 0, 0, false, false, 0, 0, 0, 0},
      {1000, 0, 0, false, false, 1, RECOGNIZER_LOG, 0, 0},
      {1000, 0, 0, false, true, 1, RECOGNIZER_LOG, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "rule " << c.rule_id << " kind " << c.rule_kind << " type " << c.rule_type
                 << " matches " << c.matches << " rce " << c.rce << " log " << c.log_mode);
    LegacyRule rule = PrefixRule(c.rule_id, c.matches ? kMatches : kFails);
    rule.rule_kind = c.rule_kind;
    rule.rule_type = c.rule_type;
    Load({rule}, {{1, "all", 1, {c.rule_id}}});
    if (c.rce) {
      zelt_set_logger_rce();
    } else {
      zelt_reset_logger_rce();
    }
    const chain_result r = Check(c.log_mode);
    if (c.recognizer == 0) {
      ExpectNothingFound(r);
    } else if (c.recognizer == RECOGNIZER_LOG) {
      ExpectLogDefault(r);
    } else {
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(r.recognizer, c.recognizer);
      EXPECT_EQ(r.chain_id, c.chain_id);
      EXPECT_EQ(r.aux_code, 0u);
      EXPECT_EQ(r.rule_text, FirstMemberText());
      EXPECT_STREQ(r.rule_text, ("rule " + std::to_string(c.rule_id)).c_str());
      EXPECT_STREQ(r.recognizer_name,
                   c.recognizer == kI ? "Internal recognizer" : "Common recognizer");
      EXPECT_EQ(r.chain_category, c.category);
    }
    EXPECT_EQ(TimedIds(), std::vector<uint32_t>{static_cast<uint32_t>(c.rule_id)});
  }
}

// ---- the group walk -------------------------------------------------------------------------

TEST_F(ChainCheckTest, GroupsAreEnteredByKeyOrDefaultAndTriedInOrder) {
  Load({PrefixRule(100, kFails), PrefixRule(101, kMatches), PrefixRule(102, kMatches),
        PrefixRule(121, kFails), PrefixRule(301, kMatches), PrefixRule(401, kMatches),
        PrefixRule(201, kMatches), PrefixRule(202, kMatches)},
       {
           {7, "seven", 0, {100, 101, 102}},
           {12, "twelve", 0, {121}},
           {0xFFFFFFFFu, "all ones", 0, {301}},
           {0, "zero", 0, {401}},
           {9, "default", 1, {201, 202}},
       });
  struct Case {
    int group_key;
    int32_t chain_id;
    std::vector<uint32_t> timed;
  };
  const Case cases[] = {
      // The first match ends the walk: 102 and the default group are never tried.
      {7, 101, {100, 101}},
      {12, 201, {121, 201}},
      {9, 201, {201}},
      // 0 selects no group by key, not even the group with id 0.
      {0, 201, {201}},
      // A negative key is sign-extended: it does not equal the group id 0xFFFFFFFF.
      {-1, 201, {201}},
      {5, 201, {201}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.group_key);
    const chain_result r = Check(0, 0, c.group_key);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.chain_id, c.chain_id);
    EXPECT_EQ(TimedIds(), c.timed);
  }
}

TEST_F(ChainCheckTest, RulesBelowTheLevelOrForRequestInitialisationAreNotTried) {
  auto level = [](uint64_t id, int32_t rule_level, int32_t flags) {
    LegacyRule r = PrefixRule(id, kMatches);
    r.rule_level = rule_level;
    r.rule_flags = flags;
    return r;
  };
  // 602 would match (flags 8 | 4 pass the matcher) but is reserved for request
  // initialisation.
  Load({level(601, -1, 0), level(602, 100, RULE_FLAG_REQUEST_INIT | RULE_FLAG_READ_ONLY_EXEMPT),
        level(603, 0, 0), level(604, 5, 0)},
       {{1, "levels", 1, {601, 602, 603, 604}}});
  struct Case {
    int min_level;
    int32_t chain_id;  // 0: nothing found
    std::vector<uint32_t> timed;
  };
  const Case cases[] = {
      {INT_MIN, 601, {601}}, {-1, 601, {601}}, {0, 603, {603}},
      {1, 604, {604}},       {5, 604, {604}},  {6, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.min_level);
    const chain_result r = Check(0, c.min_level);
    EXPECT_EQ(r.result, c.chain_id != 0 ? 1 : 0);
    EXPECT_EQ(r.chain_id, c.chain_id);
    EXPECT_EQ(TimedIds(), c.timed);
  }
}

// The function name, the flow and its length reach the matcher as given, and the flow is the
// caller's own buffer (a matching rule with flow_mark 1 upper-cases its first byte).
TEST_F(ChainCheckTest, CallIsPassedToTheMatcherAsGiven) {
  LegacyRule rule = PrefixRule(11, "ev|kl|");
  rule.use_func_filter = 1;
  rule.func_filter = std::vector<std::string>{"eval"};
  rule.flow_mark = 1;
  Load({rule}, {{1, "all", 1, {11}}});
  struct Case {
    const char *function;
    uint64_t flow_length;
    int32_t chain_id;
    const char *flow_after;
  };
  const Case cases[] = {
      {"eval", 6, 11, "Ev|kl|"},
      {"system", 6, 0, "ev|kl|"},
      {"eval", 5, 0, "ev|kl|"},  // the prefix is longer than the flow given
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.function << " " << c.flow_length);
    char flow[] = "ev|kl|";
    chain_result r;
    zelt_check_chain(nullptr, &r, 0, c.function, flow, c.flow_length, 0, 0);
    EXPECT_EQ(r.chain_id, c.chain_id);
    EXPECT_STREQ(flow, c.flow_after);
  }
}

// ---- the per-script fallback ----------------------------------------------------------------

TEST_F(ChainCheckTest, ScriptRulesAnswerWhenNoGroupRuleMatches) {
  LegacyRule star = PrefixRule(120007, kMatches);
  star.rule_kind = 1;
  LegacyRule flags8 = PrefixRule(702, kMatches);
  flags8.rule_flags = RULE_FLAG_REQUEST_INIT | RULE_FLAG_READ_ONLY_EXEMPT;
  flags8.rule_level = -9;
  Load({PrefixRule(601, kMatches)}, {{3, "three", 0, {601}}},
       {{"/var/www/a.php", "a", std::vector<LegacyRule>{PrefixRule(701, kFails), flags8}},
        {"*", "all", std::vector<LegacyRule>{star}}});
  struct Case {
    std::optional<std::string> script;
    int group_key;
    int log_mode;
    int32_t chain_id;  // 0: nothing found (or the log default)
    std::vector<uint32_t> timed;
  };
  const Case cases[] = {
      // A group rule wins over the script's rules.
      {"/var/www/a.php", 3, 0, 601, {601}},
      // Key 0 and no default group: only the per-script rules, which ignore levels and flags.
      {"/var/www/a.php", 0, 0, 702, {701, 702}},
      {"/var/www/b.php", 0, 0, 120007, {120007}},
      {std::nullopt, 0, 0, 0, {}},
      {std::nullopt, 0, 1, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.script.value_or("(none)") << " key " << c.group_key);
    zelt_set_cur_php_fname(c.script ? c.script->c_str() : nullptr, nullptr, 1);
    const chain_result r = Check(c.log_mode, 0, c.group_key);
    if (c.chain_id == 0) {
      if (c.log_mode != 0) {
        ExpectLogDefault(r);
      } else {
        ExpectNothingFound(r);
      }
    } else {
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(r.chain_id, c.chain_id);
      EXPECT_STREQ(r.rule_text, ("rule " + std::to_string(c.chain_id)).c_str());
    }
    EXPECT_EQ(TimedIds(), c.timed);
  }
  // The "*" rule: kind 1 and an identifier above 119999.
  zelt_set_cur_php_fname("/var/www/b.php", nullptr, 1);
  const chain_result r = Check();
  EXPECT_EQ(r.recognizer, RECOGNIZER_INTERNAL);
  EXPECT_STREQ(r.recognizer_name, "Internal recognizer");
  EXPECT_EQ(r.chain_category, 1);
  zelt_set_cur_php_fname(nullptr, nullptr, 1);
}

// While the combined database is in use the root is the empty one: no groups, only the
// per-script rules.
TEST_F(ChainCheckTest, EmptyRootLeavesOnlyTheScriptRules) {
  Load({}, {}, {{"*", "all", std::vector<LegacyRule>{PrefixRule(801, kMatches)}}});
  ClearGlobalCopy();
  InstallGlobalCopy(&empty_root);
  zelt_set_cur_php_fname("/var/www/a.php", nullptr, 1);
  const chain_result r = Check();
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.recognizer, RECOGNIZER_COMMON);
  EXPECT_EQ(r.chain_id, 801);
  EXPECT_EQ(TimedIds(), std::vector<uint32_t>{801});
  zelt_set_cur_php_fname(nullptr, nullptr, 1);
}

// With no database loaded nothing is tried, not even a per-script rule that would match; log
// mode still gives its default.
TEST_F(ChainCheckTest, NoDatabaseFindsNothing) {
  Load({}, {}, {{"*", "all", std::vector<LegacyRule>{PrefixRule(801, kMatches)}}});
  ClearGlobalCopy();
  zelt_set_cur_php_fname("/var/www/a.php", nullptr, 1);
  zelt_set_logger_rce();
  ExpectNothingFound(Check(0));
  EXPECT_EQ(TimedIds(), std::vector<uint32_t>{});
  ExpectLogDefault(Check(1));
  EXPECT_EQ(TimedIds(), std::vector<uint32_t>{});
  zelt_set_cur_php_fname(nullptr, nullptr, 1);
}

// ---- RCE-logger mode ------------------------------------------------------------------------

TEST_F(ChainCheckTest, RceLoggerModeBelongsToTheCallingThread) {
  Load({PrefixRule(1000, kMatches)}, {{1, "all", 1, {1000}}});
  EXPECT_EQ(zelt_is_rce_logger_log_mode(), 0);
  zelt_set_logger_rce();
  EXPECT_EQ(zelt_is_rce_logger_log_mode(), 1);

  int at_start = -1;
  int after_set = -1;
  int after_reset = -1;
  int32_t recognizer = -1;
  std::thread other([&] {
    at_start = zelt_is_rce_logger_log_mode();
    recognizer = Check().recognizer;
    zelt_set_logger_rce();
    after_set = zelt_is_rce_logger_log_mode();
    zelt_reset_logger_rce();
    after_reset = zelt_is_rce_logger_log_mode();
  });
  other.join();
  EXPECT_EQ(at_start, 0);
  EXPECT_EQ(recognizer, RECOGNIZER_COMMON);
  EXPECT_EQ(after_set, 1);
  EXPECT_EQ(after_reset, 0);

  // The other thread's reset left this thread's mode alone.
  EXPECT_EQ(zelt_is_rce_logger_log_mode(), 1);
  EXPECT_EQ(Check().recognizer, RECOGNIZER_INTERNAL);
  zelt_reset_logger_rce();
  EXPECT_EQ(zelt_is_rce_logger_log_mode(), 0);
  EXPECT_EQ(Check().recognizer, RECOGNIZER_COMMON);
}

}  // namespace
}  // namespace zelt
