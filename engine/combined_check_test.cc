/*
 * Exercises the check of a call's flow, parameters and script name against a combined database:
 * scans and fixed tests build a set of condition bits, filters clear some of them, and the first
 * chain whose mask, level, group and whitelist tests pass is selected. A test describes a database
 * in memory, has the fixture build and install it, sets the parameters and script name in global
 * library state, then runs a check and compares word 0 of the set or the verdict. Expected words
 * are whole values, so a stray bit fails a test just as a missing one does. Since the library
 * state is global, the fixture resets it around each test, and rule addresses are looked up again
 * through the image installed last. Later tests put legacy rules beside the combined database to
 * show when the checks fall back to them and when they ignore them.
 */
#include "zelt/combined_check.h"

#include <gtest/gtest.h>
#include <hs/hs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/combined_format.h"
#include "database/database_internal.h"
#include "rules/combined_db_writer.h"
#include "rules/legacy_db_writer.h"
#include "rules/whitelist_writer.h"
#include "testing/chain_result_expect.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "zelt/buffers.h"
#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/database.h"
#include "zelt/params.h"
#include "zelt/paths.h"
#include "zelt/settings.h"
#include "zelt/stats.h"
#include "zelt/whitelist.h"

namespace zelt {
namespace {

using rules::CombinedBits;
using rules::CombinedChain;
using rules::CombinedConfirmation;
using rules::CombinedDatabase;
using rules::CombinedFilter;
using rules::CombinedFunctionRule;
using rules::CombinedGroup;
using rules::CombinedImage;
using rules::CombinedWords;
using testing::ExpectLogDefault;
using testing::ExpectNothingFound;
using rules::LegacyDescription;
using rules::LegacyRule;
using rules::MakeFilter;
using rules::MakeFunctionRule;
using testing::PrefixRule;
using testing::TempDir;
using testing::TimedIds;

using FunctionRule = ::pd_function_rule;

// ---- the databases ----------------------------------------------------------------------------

// Match identifiers (= bits) of the probe scanners: free bits of word 0.
constexpr unsigned kFlowBit = 20;
constexpr unsigned kParamBit = 21;
constexpr unsigned kScriptBit = 22;
constexpr unsigned kParam0Bit = 23;
constexpr unsigned kParam1Bit = 24;
// No scanner reports 25 itself. It is the bit of confirmation entry 0, reached through a match
// with identifier kConfirmBase.
constexpr unsigned kConfirmedBit = 25;
constexpr uint32_t kConfirmBase = 100;

// Valid for 0 to 63 within one word; the 64-bit one keeps shifts of 32 and more defined. Bits of
// word 1 are written relative to that word, so bit 99 of the set is Bit(35).
constexpr uint64_t Bit(unsigned b) { return uint64_t{1} << b; }

// The bits that the check only ever clears, all present at the start.
constexpr uint64_t kInitial = 0x2 | 0x100 | 0x200 | 0x1000;

// Takes the flags first, unlike MakeFunctionRule, because most rules here need neither a name nor
// a letter.
CombinedFunctionRule Rule(uint64_t flags, const char *name = nullptr, int8_t letter = 0) {
  return MakeFunctionRule(name, letter, flags);
}

// A rule with the probe scanners of every input.
CombinedFunctionRule ScanningRule(uint64_t flags, const char *name = nullptr) {
  // Naming a scanner does not make it run, the flags do. A rule can therefore carry all five and
  // show that the scans it did not ask for stay silent.
  CombinedFunctionRule r = Rule(flags, name);
  r.flow_scanner = "flow";
  r.param_scanner = "param";
  r.script_scanner = "script";
  r.param0_scanner = "param0";
  r.param1_scanner = "param1";
  return r;
}

// The place in the confirmations list, not the bit, ties an entry to a match: identifier
// confirm_base + i is held against entry i, and bit is what gets set when the pattern agrees.
CombinedConfirmation Confirmation(uint32_t bit, const char *regex) {
  CombinedConfirmation c;
  c.bit = bit;
  c.regex = regex;
  return c;
}

// The default group, with 1 as its second number, is accepted for whatever group key a check
// passes, so tests of masks, names and whitelists need not supply a key. An empty mask is
// satisfied by any set.
CombinedChain Chain(int32_t id, CombinedWords mask, int32_t level = 0,
                    std::optional<CombinedGroup> group = CombinedGroup{0, 1}) {
  CombinedChain c;
  c.chain_id = id;
  c.chain_level = level;
  c.group = group;
  c.chain_name = "chain " + std::to_string(id);
  c.mask = std::move(mask);
  return c;
}

// Two words of set; scanners over each input, one confirmed identifier; the exclusion scanner
// matches "ab", the domain scanner "bad.test" and "b.tt".
CombinedDatabase ProbeDatabase() {
  CombinedDatabase db;
  db.state_words = 2;
  db.confirm_base = kConfirmBase;
  db.initial_state = CombinedWords{kInitial};
  // Entry 0 belongs to identifier 100, which the flow scanner reports for "conf". The scanner
  // alone is not enough: a digit has to follow, and the text has to stand at the start of the
  // buffer.
  db.confirmations = {Confirmation(kConfirmedBit, "conf[0-9]+")};
  db.scanners = {
      {"flow", {{"ev", kFlowBit, 0}, {"conf", kConfirmBase, 0}}},
      {"param", {{"passwd", kParamBit, 0}}},
      {"script", {{"admin", kScriptBit, 0}}},
      {"param0", {{"zero", kParam0Bit, 0}}},
      {"param1", {{"one", kParam1Bit, 0}}},
      {"exclude", {{"ab", 1, 0}}},
      {"domain", {{"^bad\\.test$", 1, 0}, {"^b\\.tt$", 2, 0}}},
  };
  // The identifiers in these two lists do not end up as bits. Their callbacks change 0x80, 0x100,
  // 0x200 or 0x400 whatever the identifier, as long as the match stands.
  db.exclude_scanner = "exclude";
  db.domain_scanner = "domain";
  return db;
}

// ---- the fixture --------------------------------------------------------------------------------

class CombinedCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings, parameters and script name are global to the process, so leftovers are dropped
    // before this test points the library at its own directory.
    ResetLibraryState();
    base_ = dir_.File("base");
    std::filesystem::create_directories(base_);
    zelt_set_opts_base_dir(base_.c_str());
    // Comes after the reset, so that the charges later read through TimedIds are recorded.
    zelt_counter_saver_set_active(1, 1);
  }
  void TearDown() override {
    // Tests hand the library a pointer to whitelist_map_ and rules from the legacy arena, so its
    // state is reset before either of them is released.
    ResetLibraryState();
    zelt_free_rules_whitelist(&whitelist_map_);
    ReleaseLegacy();
  }

  void Load(const CombinedDatabase &db) {
    // Replaces image_ and with it all offsets, so a rule pointer taken before a second Load must
    // be looked up again.
    image_ = rules::BuildCombinedImage(db);
    LoadImage();
  }
  // Separate from Load so that a test can alter image_ between building and installing it. A
  // failed ASSERT returns from this function only: the test is marked as failed, but its body runs
  // on.
  void LoadImage() { ASSERT_EQ(testing::InstallCombinedDatabase(image_, base_), 1); }

  // Turns an offset of the image into an address in the loaded database, so it has a meaning only
  // after LoadImage has succeeded.
  const FunctionRule *At(uint64_t offset) const {
    return reinterpret_cast<const FunctionRule *>(PdAt(offset));
  }
  // i is the position in db.function_rules. Going through at() makes an index beyond the last
  // built image throw instead of yielding a stray offset.
  const FunctionRule *Function(size_t i) const { return At(image_.function_rules.at(i)); }
  const FunctionRule *ModeRule() const { return At(image_.mode_rule); }

  static void SetParams(const std::vector<std::string> &params) {
    // The parameters are replaced, not extended: without this call each case would also see those
    // of the case before it.
    zelt_free_func_params_new();
    for (const std::string &p : params) ASSERT_EQ(zelt_add_func_param_new(p.data(), p.size()), 0);
  }
  static void SetScript(const std::string &script) {
    // An empty string stands for "no script": null is passed, and the name then reads back as
    // empty. No whitelist is handed over here, so tests that need one call zelt_set_cur_php_fname
    // themselves.
    zelt_set_cur_php_fname(script.empty() ? nullptr : script.c_str(), nullptr, 1);
    ASSERT_EQ(std::string(zelt_get_cur_php_fname()), script);
  }

  // Word 0 of the final set of a check that selects no chain.
  static uint64_t Word0(const FunctionRule *rule, const std::string &flow = "kl|") {
    // A value that no test expects, so a call that returns without writing word 0 fails the
    // comparison.
    uint64_t word0 = 0xDEAD;
    // The rule must not select a chain with level 0 and group key 0, or this expectation fails.
    // Rules used with Word0 therefore have no chains.
    EXPECT_EQ(match_rules(rule, flow.data(), flow.size(), 0, 0, &word0), nullptr);
    return word0;
  }

  // The chain_id selected by match_rules, 0 when none.
  static int32_t Selected(const FunctionRule *rule, int min_level = 0, int group_key = 0,
                          const std::string &flow = "kl|") {
    // The last argument is optional: null means that the final set is not wanted.
    const ::pd_chain *chain = match_rules(rule, flow.data(), flow.size(), min_level, group_key,
                                        nullptr);
    // 0 doubles as "none", so chains tested through this helper carry other identifiers.
    if (chain == nullptr) return 0;
    // match_rules returns the global type, while chain_id is read through the type of the same
    // name in namespace zelt.
    return reinterpret_cast<const zelt::pd_chain *>(chain)->chain_id;
  }

  // The verdict of zelt_pd_database_check; the record starts out filled with garbage.
  static chain_result Check(const FunctionRule *rule, int log_mode = 0,
                            const std::string &flow = "kl|") {
    chain_result result;
    // Makes a field that the check forgets to write stand out, where a zeroed record could pass
    // for a proper "nothing found".
    std::memset(&result, 0xA5, sizeof result);
    std::string buffer = flow;
    // Drops earlier charges, so TimedIds afterwards lists those of this one check.
    zelt_counter_saver_reset();
    zelt_pd_database_check(&result, rule, buffer.data(), buffer.size(), log_mode, 0, 0);
    return result;
  }

  // Makes the legacy files of description (its per-script rules are what the fallback uses).
  void LoadLegacy(const LegacyDescription &description) {
    // legacy_arena_ is overwritten next, so an arena from an earlier call would leak if it were
    // not released first.
    ReleaseLegacy();
    legacy_arena_ = testing::LoadLegacyDatabase(description, base_);
  }
  void ReleaseLegacy() {
    // The rules, the index and the global copy go before the arena they were loaded with. A second
    // call does no harm, because the pointer is null by then and freeing null does nothing.
    zelt_reset_script_rules();
    zelt_free_script_index();
    ClearGlobalCopy();
    std::free(legacy_arena_);
    legacy_arena_ = nullptr;
  }

  // Reads a whitelist file of the given version into whitelist_map_.
  void LoadWhitelist(uint32_t version, const std::vector<rules::WhitelistEntry> &entries) {
    const std::string path = dir_.File("whitelist");
    // Any version other than 3 is written in the version 4 format.
    rules::WriteWhitelistFile(path, version == 3 ? rules::WhitelistV3File(entries)
                                                   : rules::WhitelistV4File(entries));
    // The map is not emptied here. A test that loads more than one list frees the map itself in
    // between.
    zelt_read_whitelist_from_file(&whitelist_map_, path.c_str());
  }

  TempDir dir_;
  std::string base_;
  // Kept after installation for its offsets, through which tests find function rules, scanners and
  // confirmations in the loaded database.
  CombinedImage image_;
  // Zero-initialised because TearDown frees it even when the test has loaded no whitelist.
  typed_map whitelist_map_{};
  // Owned by the fixture and released with std::free; null while no legacy database is loaded.
  void *legacy_arena_ = nullptr;
};


// ---- the condition set: scans ------------------------------------------------------------------

// Every scan flag, with the inputs that each scan must and must not see.
TEST_F(CombinedCheckTest, EachScanFlagScansItsOwnInput) {
  // The one match sits in the last of ten parameters, so a scan that stopped earlier would miss
  // it.
  const std::vector<std::string> ten = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "passwd"};
  struct Case {
    const char *what;
    uint64_t flags;
    std::vector<std::string> params;
    std::string script;
    std::string flow;
    uint64_t word0;
  };
  // Flags 0x4, 0x8 and 0x10 leave their own bit in the set even when the scan finds nothing or has
  // no input, while 0x20 and 0x40 show only through the scanner's bit. So 0x4 with flow "kl|"
  // gives kInitial | 0x4, but 0x20 with "zero" as the second parameter gives plain kInitial. The
  // other inputs of many cases hold matching text too, to show that they are not looked at.
  const Case cases[] = {
      {"0x1 scans nothing", 0x1, {"passwd", "one"}, "/srv/admin.php", "ev|", kInitial},
      {"no flag scans nothing", 0, {"passwd", "zero"}, "/srv/admin.php", "ev|", kInitial},
      {"flow", 0x4, {"passwd"}, "/srv/admin.php", "ev|", kInitial | 0x4 | Bit(kFlowBit)},
      {"flow without match", 0x4, {}, "", "kl|", kInitial | 0x4},
      {"parameters", 0x8, {"x", "passwd"}, "", "ev|", kInitial | 0x8 | Bit(kParamBit)},
      {"parameter 9 of ten", 0x8, ten, "", "", kInitial | 0x8 | Bit(kParamBit)},
      {"no parameters", 0x8, {}, "/srv/admin.php", "ev|", kInitial | 0x8},
      {"parameters by param_scanner only", 0x8, {"zero", "one"}, "", "", kInitial | 0x8},
      {"script", 0x10, {"admin"}, "/srv/admin.php", "", kInitial | 0x10 | Bit(kScriptBit)},
      {"no script", 0x10, {"admin"}, "", "admin", kInitial | 0x10},
      {"parameter 0", 0x20, {"zero"}, "", "", kInitial | Bit(kParam0Bit)},
      {"parameter 0 only", 0x20, {"x", "zero"}, "", "", kInitial},
      {"parameter 1", 0x40, {"x", "one"}, "", "", kInitial | Bit(kParam1Bit)},
      {"parameter 1 needs two", 0x40, {"one"}, "", "", kInitial},
      {"own scanners only", 0x60, {"one", "zero"}, "", "", kInitial},
      {"both", 0x60, {"zero", "one"}, "", "", kInitial | Bit(kParam0Bit) | Bit(kParam1Bit)},
  };
  CombinedDatabase db = ProbeDatabase();
  // One image serves all cases: rule i is added for case i and found again with Function(i).
  for (const Case &c : cases) db.function_rules.push_back(ScanningRule(c.flags));
  Load(db);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    SetParams(c.params);
    SetScript(c.script);
    EXPECT_EQ(Word0(Function(i), c.flow), c.word0);
  }
}

// A scanner match from confirm_base upward stands only when its pattern matches at the start
// of the scanned bytes; one below it sets its own bit without any pattern.
TEST_F(CombinedCheckTest, ConfirmedIdentifiersSetTheBitOfTheirEntry) {
  struct Case {
    std::string flow;
    uint64_t word0;
  };
  // For "conf12|" the scanner reports 100, entry 0 agrees and bit 25 is set. In "ev|conf9" the
  // scanner reports both words, but the pattern is tried at the start, where "ev" stands, so only
  // bit 20 is added.
  const Case cases[] = {
      {"conf12|", kInitial | 0x4 | Bit(kConfirmedBit)},
      {"conf|", kInitial | 0x4},     // the pattern wants a digit
      {"xconf1|", kInitial | 0x4},   // matched by the scanner, but not at the start
      {"ev|conf9", kInitial | 0x4 | Bit(kFlowBit)},
  };
  CombinedDatabase db = ProbeDatabase();
  db.function_rules.push_back(ScanningRule(0x4));
  Load(db);
  for (const Case &c : cases) EXPECT_EQ(Word0(Function(0), c.flow), c.word0) << c.flow;
}

// The exclusion and domain scans skip values of 4 bytes or less, which param_scanner scans.
TEST_F(CombinedCheckTest, ExclusionAndDomainScansNeedMoreThanFourBytes) {
  // A hit in a parameter clears 0x100 and sets 0x80, which turns kInitial, 0x1302, into 0x1282.
  constexpr uint64_t kExcluded = (kInitial & ~uint64_t{0x100}) | 0x80;
  struct Case {
    const char *what;
    uint64_t flags;
    std::vector<std::string> params;
    std::string script;
    uint64_t word0;
  };
  const Case cases[] = {
      {"0x80", 0x80, {"xxxab"}, "", kExcluded},
      {"0x100", 0x100, {"xxxab"}, "", kExcluded},
      {"four bytes", 0x80, {"xxab", "ab"}, "", kInitial},
      {"later parameter", 0x180, {"xxab", "x", "zzzzab"}, "", kExcluded},
      {"no match", 0x80, {"xxxxx"}, "", kInitial},
      {"script", 0x200, {"xxxab"}, "/xxab", kInitial & ~uint64_t{0x200}},
      {"script of four", 0x200, {"xxxab"}, "/xab", kInitial},
      {"domain", 0x400, {"http://www.bad.test/x"}, "", kInitial | 0x400},
      {"domain of four", 0x400, {"b.tt"}, "", kInitial},
      {"domain of five", 0x400, {"b.tt/"}, "", kInitial | 0x400},
      {"later domain", 0x400, {"bad.test.org", "x", "https://bad.test"}, "", kInitial | 0x400},
      {"param_scanner sees short values", 0x8 | 0x400, {"b.tt", "pass", "passwd"}, "",
       kInitial | 0x8 | Bit(kParamBit)},
  };
  CombinedDatabase db = ProbeDatabase();
  for (const Case &c : cases) db.function_rules.push_back(ScanningRule(c.flags));
  Load(db);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    SetParams(c.params);
    SetScript(c.script);
    EXPECT_EQ(Word0(Function(i)), c.word0);
  }
}

// Without exclude_scanner neither exclusion scan runs; without domain_scanner no domain scan.
TEST_F(CombinedCheckTest, MissingListScannersSkipTheirScans) {
  // exclude names the scanner that is kept: true removes the domain scanner, false the exclusion
  // scanner. The inputs would match both, so a missing change can only come from the absent
  // scanner.
  for (const bool exclude : {false, true}) {
    SCOPED_TRACE(exclude ? "no domain scanner" : "no exclusion scanner");
    CombinedDatabase db = ProbeDatabase();
    if (exclude) {
      db.domain_scanner.reset();
    } else {
      db.exclude_scanner.reset();
    }
    db.function_rules.push_back(ScanningRule(0x80 | 0x200 | 0x400));
    Load(db);
    SetParams({"http://bad.test/ab"});
    SetScript("/srv/xxab");
    // The parameter and the script both contain "ab" and are longer than four bytes, so both
    // exclusion scans hit: 0x100 and 0x200 go and 0x80 comes.
    const uint64_t excluded = (kInitial & ~uint64_t{0x100 | 0x200}) | 0x80;
    EXPECT_EQ(Word0(Function(0)), exclude ? excluded : kInitial | 0x400);
  }
}

// ---- the scan callbacks ---------------------------------------------------------------------------

TEST_F(CombinedCheckTest, CallbacksChangeTheirBitsAndStopWhereTheyMust) {
  CombinedDatabase db = ProbeDatabase();
  // Bit 70 lies in the second word, as Bit(6) there, so a confirmed match cannot be mistaken for a
  // change in word 0.
  db.confirmations = {Confirmation(70, "yes")};
  Load(db);
  using Callback = int (*)(unsigned int, unsigned long long, unsigned long long, unsigned int,
                           void *);
  struct Case {
    const char *what;
    Callback callback;
    unsigned id;
    const char *buffer;
    uint64_t word0;
    uint64_t word1;
    int returned;
  };
  // Starts with just the two bits that the exclusion callbacks clear, so that each callback's
  // effect shows on its own.
  const uint64_t w0 = 0x100 | 0x200;
  // Identifier 99 is the last below the base and sets its own bit, 99 - 64 = 35 of word 1; 100 is
  // the first that has to satisfy "yes". An unconfirmed match returns 0, so the scan goes on to
  // later matches. In the last case the pattern agrees, yet word 1 stays 0: a list callback
  // changes its own bits, not the bit of the entry.
  const Case cases[] = {
      {"bit", match_set_index, 5, "", w0 | Bit(5), 0, 0},
      {"bit of word 1", match_set_index, 99, "", w0, Bit(35), 0},
      {"confirmed", match_set_index, kConfirmBase, "yes!", w0, Bit(6), 0},
      {"not confirmed", match_set_index, kConfirmBase, "no", w0, 0, 0},
      {"exclude args", match_set_index_exclude_list_args, 1, "", 0x200 | 0x80, 0, -3},
      {"exclude args unconfirmed", match_set_index_exclude_list_args, kConfirmBase, "no", w0, 0,
       0},
      {"exclude script", match_set_index_exclude_list_script, 1, "", 0x100, 0, 0},
      {"exclude script unconfirmed", match_set_index_exclude_list_script, kConfirmBase, "", w0, 0,
       0},
      {"domain", match_set_index_domain_blak_list_args, 1, "", w0 | 0x400, 0, -3},
      {"domain confirmed", match_set_index_domain_blak_list_args, kConfirmBase, "yes", w0 | 0x400,
       0, -3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Two words, as state_words of the loaded database says. The callbacks receive only a pointer
    // to the set, so its size has to agree with the database.
    uint64_t set[2] = {w0, 0};
    scan_context context{set, c.buffer, std::strlen(c.buffer)};
    EXPECT_EQ(c.callback(c.id, 0, 0, 0, &context), c.returned);
    EXPECT_EQ(set[0], c.word0);
    EXPECT_EQ(set[1], c.word1);
  }

  // With no database loaded no match stands.
  zelt_pd_database_deinit();
  for (const Case &c : cases) {
    uint64_t set[2] = {w0, 0};
    scan_context context{set, c.buffer, std::strlen(c.buffer)};
    // This holds even for identifier 5, which needed no confirmation while the database was
    // loaded.
    EXPECT_EQ(c.callback(c.id, 0, 0, 0, &context), 0) << c.what;
    EXPECT_EQ(set[0], w0) << c.what;
    EXPECT_EQ(set[1], 0u) << c.what;
  }
}

// A callback that returns -3 ends the scan at its first match; the others see every match.
TEST_F(CombinedCheckTest, ListCallbacksEndTheScanAtTheFirstMatch) {
  CombinedDatabase db = ProbeDatabase();
  // No function rule names this scanner. The test finds it by its offset and runs it directly,
  // with the callback as the only variable.
  db.scanners.push_back({"many", {{"a", 5, 0}, {"b", 6, 0}}});
  Load(db);
  const auto *scanner = reinterpret_cast<const hs_database_t *>(PdAt(image_.scanners.at("many")));
  const char text[] = "a b a";
  struct Case {
    match_event_handler callback;
    hs_error_t scan;
  };
  // Hyperscan stops when a callback returns a non-zero value and then reports HS_SCAN_TERMINATED.
  // A callback that returns 0 lets the scan reach the end, which gives HS_SUCCESS.
  const Case cases[] = {
      {match_set_index, HS_SUCCESS},
      {match_set_index_exclude_list_script, HS_SUCCESS},
      {match_set_index_exclude_list_args, HS_SCAN_TERMINATED},
      {match_set_index_domain_blak_list_args, HS_SCAN_TERMINATED},
  };
  for (const Case &c : cases) {
    uint64_t set[2] = {};
    scan_context context{set, text, sizeof text - 1};
    // The scratch of the loaded database is used because Hyperscan needs one allocated for the
    // database it scans with.
    EXPECT_EQ(hs_scan(scanner, text, sizeof text - 1, 0, CombinedDb().pd_scratch, c.callback,
                      &context),
              c.scan);
  }
  uint64_t set[2] = {};
  scan_context context{set, text, sizeof text - 1};
  ASSERT_EQ(hs_scan(scanner, text, sizeof text - 1, 0, CombinedDb().pd_scratch, match_set_index,
                    &context),
            HS_SUCCESS);
  // Both letters have left their bit, so the scan went on after its first match.
  EXPECT_EQ(set[0], Bit(5) | Bit(6));
}

// Damaged confirmations change nothing: no table, a none entry, an entry outside the file, a
// damaged pattern, and bits beyond the set, which are never written, not even next to it.
TEST_F(CombinedCheckTest, DamagedConfirmationsDoNotStand) {
  CombinedDatabase db;
  db.state_words = 1;
  // Identifiers 10 to 15 belong to entries 0 to 5 in list order. "low" reports 3, below the base,
  // and so needs no entry.
  db.confirm_base = 10;
  db.scanners = {{"flow", {{"c0", 10, 0}, {"c1", 11, 0}, {"c2", 12, 0}, {"c3", 13, 0},
                           {"c4", 14, 0}, {"c5", 15, 0}, {"low", 3, 0}}}};
  // With one word the set holds bits 0 to 63, so 64 is the first bit outside it and 0xFFFFFFFF the
  // largest value the field can hold. Entries 2 and 5 are sound here and are damaged in the
  // finished image below.
  db.confirmations = {Confirmation(40, "c"),         std::nullopt,
                      Confirmation(41, "c"),         Confirmation(64, "c"),
                      Confirmation(0xFFFFFFFF, "c"), Confirmation(42, "c")};
  CombinedFunctionRule rule = Rule(0x4);
  rule.flow_scanner = "flow";
  db.function_rules.push_back(rule);
  image_ = rules::BuildCombinedImage(db);
  // Entry 2 points past the end of the file; the pattern of entry 5 loses its magic.
  image_.Put64(image_.confirm_table + 8 * 2, image_.bytes.size() + 4096);
  image_.Put32(image_.confirmations[5] + kPdConfirmPatternOffset, 0);
  // Installation has to succeed in spite of the damage: the bad entries are dealt with when a
  // match is looked up, not when the file is loaded.
  LoadImage();

  struct Case {
    std::string flow;
    uint64_t word0;
  };
  const Case cases[] = {
      {"c0", 0x4 | Bit(40)},  // the intact entry
      {"c1", 0x4},            // none entry
      {"c2", 0x4},            // outside the file
      {"c3", 0x4},            // bit 64 of a one-word set
      {"c4", 0x4},            // bit 4294967295
      {"c5", 0x4},            // damaged pattern
      {"low", 0x4 | Bit(3)},  // below confirm_base: no entry needed
  };
  for (const Case &c : cases) EXPECT_EQ(Word0(Function(0), c.flow), c.word0) << c.flow;

  // The callback on a one-word set between guards leaves the guards alone.
  for (const unsigned id : {13u, 14u}) {
    // The set is the middle word. Bit 64 would land in the word after it, and 0xFFFFFFFF, if taken
    // as a signed -1, could reach the word before it.
    uint64_t guarded[3] = {0, 0, 0};
    // The buffer satisfies the pattern "c" of both entries, so the range of the bit is the one
    // thing that can stop the write.
    scan_context context{&guarded[1], "c", 1};
    EXPECT_EQ(match_set_index(id, 0, 0, 0, &context), 0);
    EXPECT_EQ(guarded[0], 0u);
    EXPECT_EQ(guarded[1], 0u);
    EXPECT_EQ(guarded[2], 0u);
  }
}

TEST_F(CombinedCheckTest, NoConfirmationTableLeavesOnlyIdentifiersBelowTheBase) {
  CombinedDatabase db;
  db.state_words = 1;
  db.confirm_base = 10;
  // The two identifiers lie on either side of the base of 10. The flow "low high" makes the
  // scanner report both, and only 9 leaves a bit.
  db.scanners = {{"flow", {{"low", 9, 0}, {"high", 10, 0}}}};
  CombinedFunctionRule rule = Rule(0x4);
  rule.flow_scanner = "flow";
  db.function_rules.push_back(rule);
  Load(db);
  // Confirms the premise: a database described without confirmations has no table at all, rather
  // than an empty one.
  ASSERT_TRUE(PdIsNone(PdHeader()->confirm_table));
  EXPECT_EQ(Word0(Function(0), "low high"), 0x4 | Bit(9));
}

// ---- the condition set: fixed tests -------------------------------------------------------------

TEST_F(CombinedCheckTest, MailHeuristicUsesTheFunctionName) {
  CombinedDatabase db = ProbeDatabase();
  // All five rules see the same two parameters, so name and flag make the difference: "mail" and
  // "fsockopen" gain 0x800, while "strlen", a missing name and "mail" without the flag leave the
  // set as it was.
  db.function_rules = {Rule(0x800, "mail"), Rule(0x800, "strlen"), Rule(0x800), Rule(0, "mail"),
                       Rule(0x800, "fsockopen")};
  Load(db);
  SetParams({"smtp.test", "587"});
  const uint64_t expected[] = {kInitial | 0x800, kInitial, kInitial, kInitial, kInitial | 0x800};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(Word0(Function(i)), expected[i]) << i;
}

// Only the mode_rule function's parameter 1, exactly "r" or "rb", clears 0x1000.
TEST_F(CombinedCheckTest, OpenModeClearsItsBitOnlyForTheModeRule) {
  CombinedDatabase db = ProbeDatabase();
  // The mode rule is a record of its own. Function(0) has the same name and flags, yet it must not
  // clear the bit, so the check goes by which record it is given and not by what the record
  // contains.
  db.mode_rule = Rule(0x1000, "fopen");
  db.function_rules = {Rule(0x1000, "fopen"), Rule(0, "fopen")};
  Load(db);
  const uint64_t cleared = kInitial & ~uint64_t{0x1000};
  struct Case {
    std::vector<std::string> params;
    uint64_t mode_rule;  // word 0 for the mode rule
  };
  // The comparison is exact and case-sensitive, so "rb+", "R" and "br" do not count. A lone "r" is
  // parameter 0 and does not count either, while a third parameter makes no difference.
  const Case cases[] = {
      {{"/f", "r"}, cleared},  {{"/f", "rb"}, cleared},   {{"/f", "rb+"}, kInitial},
      {{"/f", "rt"}, kInitial}, {{"/f", "r+"}, kInitial}, {{"/f", "w"}, kInitial},
      {{"/f", "R"}, kInitial},  {{"/f", "br"}, kInitial}, {{"/f", ""}, kInitial},
      {{"r"}, kInitial},        {{"/f", "r", "x"}, cleared},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params.size() > 1 ? c.params[1] : "(one parameter)");
    SetParams(c.params);
    EXPECT_EQ(Word0(ModeRule()), c.mode_rule);
    EXPECT_EQ(Word0(Function(0)), kInitial);  // same flags, another record
    EXPECT_EQ(Word0(Function(1)), kInitial);
  }
  // The recorded length decides: "rb" recorded as one byte reads as "r".
  zelt_free_func_params_new();
  // The added length, not the terminating null, says where a parameter ends, so the next call can
  // pass one byte of a two-byte literal.
  ASSERT_EQ(zelt_add_func_param_new("/f", 2), 0);
  ASSERT_EQ(zelt_add_func_param_new("rb", 1), 0);
  EXPECT_EQ(Word0(ModeRule()), cleared);
}

// Adds a directory in which a file is marked by an empty file named after the SHA-256 text of its
// path.
class CombinedMarksTest : public CombinedCheckTest {
 protected:
  void SetUp() override {
    CombinedCheckTest::SetUp();
    // The directory is only prepared here. The library learns of it case by case through
    // zelt_set_malware_directory_config, so a case can also run without it.
    marks_ = dir_.File("marks");
    std::filesystem::create_directories(marks_);
    // 64 hexadecimal digits of a SHA-256 and the terminating null.
    char name[65] = {};
    zelt_make_sha256_ex(kMarked, std::strlen(kMarked), name);
    rules::WriteFile(marks_ + "/" + name, "");
  }

  // The hash covers this exact text, so a relative parameter such as "upload.php" is found only
  // once it has been joined to the directory of the script.
  static constexpr char kMarked[] = "/srv/www/upload.php";
  std::string marks_;
};

TEST_F(CombinedMarksTest, MarkedFilesAndTheExclusionListSetTheirBits) {
  testing::InstallExclusionPattern(base_, "xfile");
  CombinedDatabase db = ProbeDatabase();
  db.function_rules = {Rule(0x2000), Rule(0x4000)};
  // An empty start leaves nothing in word 0 but what the two tests add.
  db.initial_state = CombinedWords{0};
  CombinedDatabase with_mark = db;
  with_mark.initial_state = CombinedWords{0x2000};
  struct Case {
    const char *what;
    bool marks;
    std::string script;
    std::vector<std::string> params;
    uint64_t marked;   // word 0 for 0x2000
    uint64_t exclude;  // word 0 for 0x4000
  };
  // Flag 0x4000 also looks for marks: a marked file sets 0x2000, and that brings in 0x4000,
  // together 0x6000. A hit in the exclusion list sets 0x4000 alone, and the rule with 0x2000
  // ignores that list. An empty parameter does not end the search, and without a script even an
  // absolute path to the marked file has no effect.
  const Case cases[] = {
      {"marked", true, "/srv/www/index.php", {"", kMarked}, 0x2000, 0x6000},
      {"relative to the script", true, "/srv/www/index.php", {"upload.php"}, 0x2000, 0x6000},
      {"not marked", true, "/srv/www/index.php", {"/srv/www/other.php"}, 0, 0},
      {"no marks directory", false, "/srv/www/index.php", {kMarked}, 0, 0},
      {"no script", true, "", {kMarked}, 0, 0},
      {"exclusion list", true, "/srv/www/index.php", {"/srv/xfile"}, 0, 0x4000},
  };
  Load(db);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zelt_set_malware_directory_config(c.marks ? marks_.c_str() : nullptr);
    SetScript(c.script);
    SetParams(c.params);
    EXPECT_EQ(Word0(Function(0)), c.marked);
    EXPECT_EQ(Word0(Function(1)), c.exclude);
  }
  // 0x2000 already in the set is enough for 0x4000.
  Load(with_mark);
  // With no marks directory and an unmarked file, 0x2000 can only come from the initial set.
  zelt_set_malware_directory_config(nullptr);
  SetParams({"/srv/www/other.php"});
  EXPECT_EQ(Word0(Function(1)), 0x6000u);
}

// ---- filters and chains -----------------------------------------------------------------------

// Filters run in list order, each seeing what the earlier ones cleared; a filter that fires
// also clears 0x2.
TEST_F(CombinedCheckTest, FiltersRunInOrderAndClearTheFallbackBit) {
  CombinedDatabase db;
  db.state_words = 2;
  db.initial_state = CombinedBits({1, 20, 21, 22, 70});
  CombinedFunctionRule ordered = Rule(0);
  // A filter clears its bit when all bits of its mask are present. Bit 20 is set, so 21 goes; the
  // second filter wants 21 and no longer finds it, so 22 stays; the third clears 70 by way of 70
  // itself; the last wants 71, which was never there. Bits 20 and 22 remain, so chain 1 fails for
  // lack of 70 and chain 2 passes.
  ordered.filters = {MakeFilter(21, CombinedBits({20})), MakeFilter(22, CombinedBits({21})),
                     MakeFilter(70, CombinedBits({70})), MakeFilter(20, CombinedBits({71}))};
  ordered.chains = {Chain(1, CombinedBits({70})), Chain(2, CombinedBits({20, 22}))};
  CombinedFunctionRule unchained = ordered;
  // The same filters without chains, because Word0 expects that nothing is selected.
  unchained.chains.clear();
  CombinedFunctionRule idle = Rule(0);
  // Neither mask is complete: 63 is missing, and 20 is there but 71 is not. No filter fires, so
  // bit 1 survives as well.
  idle.filters = {MakeFilter(20, CombinedBits({63})), MakeFilter(20, CombinedBits({20, 71}))};
  db.function_rules = {ordered, unchained, idle};
  Load(db);
  EXPECT_EQ(Selected(Function(0)), 2);
  EXPECT_EQ(Word0(Function(1)), Bit(20) | Bit(22));
  EXPECT_EQ(Word0(Function(2)), Bit(1) | Bit(20) | Bit(21) | Bit(22));
}

TEST_F(CombinedCheckTest, FirstChainThatPassesEveryConditionWins) {
  // A group is a key and a second number; with 1 there it takes in any group key, with 0 only its
  // own.
  const CombinedGroup key5{5, 0};
  const CombinedGroup every{0, 1};
  struct Case {
    const char *what;
    std::vector<CombinedChain> chains;
    int min_level;
    int group_key;
    int32_t selected;
  };
  // A chain needs a group that accepts the key, a level of at least min_level and a mask wholly
  // contained in the set. The first to pass wins, so chain 1 of level 0 beats chain 2 of level 9.
  // In "nothing passes" chain 1 reaches the level but lacks bit 22, and chain 2 needs no bits but
  // has level 0 where 1 is asked. A chain without a group is not selected.
  const Case cases[] = {
      {"list order beats level", {Chain(1, {}, 0, key5), Chain(2, {}, 9, every)}, 0, 5, 1},
      {"group key differs", {Chain(1, {}, 0, key5), Chain(2, {}, 9, every)}, 0, 6, 2},
      {"key 0 selects no group by key", {Chain(1, {}, 0, CombinedGroup{0, 0})}, 0, 0, 0},
      {"negative key", {Chain(1, {}, 0, CombinedGroup{-3, 0})}, 0, -3, 1},
      {"no group", {Chain(1, {}, 0, std::nullopt), Chain(2, {}, 0, every)}, 0, 0, 2},
      {"level below", {Chain(1, {}, -1, every), Chain(2, {}, 0, every)}, 0, 0, 2},
      {"level reached", {Chain(1, {}, -1, every), Chain(2, {}, 0, every)}, -1, 0, 1},
      {"mask of word 0", {Chain(1, CombinedBits({20, 22})), Chain(2, CombinedBits({21}))}, 0, 0,
       2},
      {"mask of word 1", {Chain(1, CombinedBits({20, 71})), Chain(2, CombinedBits({20, 70}))}, 0,
       0, 2},
      {"nothing passes", {Chain(1, CombinedBits({22}), 5), Chain(2, {}, 0, every)}, 1, 0, 0},
  };
  CombinedDatabase db;
  db.state_words = 2;
  db.initial_state = CombinedBits({20, 21, 70});
  for (const Case &c : cases) {
    CombinedFunctionRule r = Rule(0);
    r.chains = c.chains;
    db.function_rules.push_back(r);
  }
  Load(db);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Selected(Function(i), cases[i].min_level, cases[i].group_key), cases[i].selected)
        << cases[i].what;
  }
}

// Function flags 0 and an initial set that satisfies the first chain: selected, no scan made.
TEST_F(CombinedCheckTest, InitialSetAloneCanSelectAChain) {
  CombinedDatabase db = ProbeDatabase();
  CombinedFunctionRule r = ScanningRule(0);
  // The flow contains "ev", so a flow scan would set bit 20 and select chain 7, the earlier one.
  // Getting 8 shows that no scan took place.
  r.chains = {Chain(7, CombinedBits({kFlowBit})), Chain(8, CombinedWords{kInitial})};
  db.function_rules.push_back(r);
  Load(db);
  EXPECT_EQ(Selected(Function(0), 0, 0, "ev|"), 8);
}

TEST_F(CombinedCheckTest, WhitelistedChainsAreSkipped) {
  CombinedDatabase db;
  db.initial_state = CombinedWords{0x2};
  CombinedFunctionRule r = Rule(0);
  // Both masks are empty, so 11 is the answer unless the whitelist removes it.
  r.chains = {Chain(11, {}), Chain(12, {})};
  db.function_rules.push_back(r);
  Load(db);
  struct Case {
    uint32_t version;
    std::vector<rules::WhitelistEntry> entries;
    int32_t selected;
  };
  // A version 4 entry names the chains to skip for a script, and the entry with the empty name
  // applies to /srv/a.php too. An entry for another script changes nothing.
  const Case cases[] = {
      {4, {{"/srv/a.php", {11}}}, 12},
      {4, {{"", {11, 12}}}, 0},
      {4, {{"/srv/b.php", {11}}}, 11},
      {3, {{"/srv/a.php", {}}}, 0},  // an empty version 3 list: every rule
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.selected);
    // The map is filled again for each case, so the entries of the case before have to go first.
    zelt_free_rules_whitelist(&whitelist_map_);
    LoadWhitelist(c.version, c.entries);
    // Done after loading, since the list is handed over together with the script name.
    zelt_set_cur_php_fname("/srv/a.php", &whitelist_map_, 1);
    EXPECT_EQ(Selected(Function(0)), c.selected);
  }
}

// ---- zelt_pd_database_check ---------------------------------------------------------------------

TEST_F(CombinedCheckTest, SelectedChainGivesTheCommonVerdict) {
  struct Case {
    int32_t id;
    int32_t kind;
    uint64_t mask0;
    int32_t category;
    int32_t recognizer;
  };
  // Category 2 needs 0x4000 in the mask and kind 0 or 1. Otherwise kind 1 gives 1, and so do
  // identifiers from 80000 to 119999; the remaining cases give 0. The recognizer depends on the
  // identifier alone here and becomes internal above 119999.
  const Case cases[] = {
      {1000, 0, 0, 0, RECOGNIZER_COMMON},      {1000, 1, 0, 1, RECOGNIZER_COMMON},
      {79999, 0, 0, 0, RECOGNIZER_COMMON},     {80000, 0, 0, 1, RECOGNIZER_COMMON},
      {119999, 0, 0, 1, RECOGNIZER_COMMON},    {120000, 0, 0, 0, RECOGNIZER_INTERNAL},
      {1000, 0, 0x4000, 2, RECOGNIZER_COMMON}, {1000, 1, 0x4000, 2, RECOGNIZER_COMMON},
      {1000, 4, 0x4000, 0, RECOGNIZER_COMMON}, {80000, 4, 0x4000, 1, RECOGNIZER_COMMON},
      {-5, 0, 0, 0, RECOGNIZER_COMMON},
  };
  CombinedDatabase db;
  // 0x4000 is present from the start, so the masks that require it are satisfied although the
  // function flags are 0.
  db.initial_state = CombinedWords{0x4000};
  for (const Case &c : cases) {
    CombinedFunctionRule r = Rule(0);
    CombinedChain chain = Chain(c.id, CombinedWords{c.mask0});
    chain.chain_kind = c.kind;
    r.chains = {chain};
    db.function_rules.push_back(r);
  }
  CombinedFunctionRule unnamed = Rule(0);
  unnamed.chains = {Chain(5, {})};
  // A chain without a name must still be reported, with a null rule_text. Its rule follows those
  // of the cases and is therefore found at index std::size(cases).
  unnamed.chains[0].chain_name.reset();
  db.function_rules.push_back(unnamed);
  Load(db);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.id);
    const chain_result r = Check(Function(i));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.recognizer, c.recognizer);
    EXPECT_STREQ(r.recognizer_name, c.recognizer == RECOGNIZER_COMMON ? "Common recognizer"
                                                                      : "Internal recognizer");
    EXPECT_EQ(r.chain_id, c.id);
    EXPECT_EQ(r.aux_code, 0u);
    EXPECT_STREQ(r.rule_text, ("chain " + std::to_string(c.id)).c_str());
    EXPECT_EQ(r.chain_category, c.category);
  }
  const chain_result r = Check(Function(std::size(cases)));
  EXPECT_EQ(r.chain_id, 5);
  EXPECT_EQ(r.rule_text, nullptr);
}

TEST_F(CombinedCheckTest, LogAndRceLoggerModesApplyAsInTheChainCheck) {
  CombinedDatabase db;
  CombinedFunctionRule found = Rule(0);
  found.chains = {Chain(1000, {})};
  db.function_rules = {found, Rule(0)};
  Load(db);
  ExpectNothingFound(Check(Function(1)));
  // Log mode replaces only the "nothing found" verdict; the next check shows that a selected chain
  // is reported as usual.
  ExpectLogDefault(Check(Function(1), 1));
  const chain_result logged = Check(Function(0), 1);
  EXPECT_EQ(logged.recognizer, RECOGNIZER_COMMON);
  EXPECT_EQ(logged.aux_code, 0u);
  // Stays in force for later checks, so it comes after those that expect the common recognizer. It
  // changes who reports a selected chain but does not turn an empty result into a finding.
  zelt_set_logger_rce();
  EXPECT_EQ(Check(Function(0)).recognizer, RECOGNIZER_INTERNAL);
  ExpectNothingFound(Check(Function(1)));
}

// The check charges counter 400 + the signed letter, before the per-script rules it falls
// back to charge theirs.
TEST_F(CombinedCheckTest, ChargesFourHundredPlusTheSignedLetter) {
  LegacyDescription legacy;
  legacy.scripts = {{"*", "all", std::vector<LegacyRule>{PrefixRule(701, "nomatch")}}};
  LoadLegacy(legacy);
  CombinedDatabase db;
  // 0x2 is set and no rule has a chain, so each check goes on to script rule 701, which is charged
  // although it does not match.
  db.initial_state = CombinedWords{0x2};
  db.function_rules = {Rule(0, "f", 'f'), Rule(0, "x", static_cast<int8_t>(0xE9)), Rule(0)};
  Load(db);
  SetScript("/srv/a.php");
  // 'f' is 102, giving 502. 0xE9 read as a signed byte is -23, giving 377, where an unsigned
  // reading would give 633. Without a letter the charge is 400.
  const std::vector<uint32_t> expected[] = {{502, 701}, {377, 701}, {400, 701}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    Check(Function(i));
    EXPECT_EQ(TimedIds(), expected[i]) << i;
  }
}

// No chain selected: the per-script rules are tried only while 0x2 is still set.
TEST_F(CombinedCheckTest, FallsBackToTheScriptRulesThroughTheFallbackBit) {
  // The prefix fits both flows used below, so a case that finds nothing fails because of 0x2 or
  // the function name, not because of the flow.
  LegacyRule script_rule = PrefixRule(701, "ev|");
  // Comes back as chain_category 1 in the verdict.
  script_rule.rule_kind = 1;
  script_rule.use_func_filter = 1;
  script_rule.func_filter = std::vector<std::string>{"eval"};
  LegacyDescription legacy;
  legacy.scripts = {{"*", "all", std::vector<LegacyRule>{script_rule}}};
  LoadLegacy(legacy);

  CombinedDatabase db;
  // The initial state is left empty, so this match, identifier 1 and below any confirmation, is
  // the only source of 0x2. It needs "ev|kl", so "ev|" alone does not set it.
  db.scanners = {{"flow", {{"^ev\\|kl", 1, 0}}}};  // sets 0x2
  CombinedFunctionRule by_scanner = Rule(0x4, "eval");
  by_scanner.flow_scanner = "flow";
  CombinedFunctionRule filtered = by_scanner;
  // An empty mask is satisfied by any set, so this filter fires on each check. Bit 30 was not set
  // to begin with, but 0x2 is cleared all the same.
  filtered.filters = {MakeFilter(30, {})};
  CombinedFunctionRule other_name = by_scanner;
  other_name.name = "exec";
  CombinedFunctionRule unnamed = by_scanner;
  unnamed.name.reset();
  db.function_rules = {by_scanner, filtered, other_name, unnamed};
  Load(db);
  SetScript("/srv/a.php");

  struct Case {
    size_t rule;
    std::string flow;
    bool found;
  };
  const Case cases[] = {
      {0, "ev|kl|", true},   // 0x2 set by the scanner
      {0, "ev|", false},     // 0x2 never set
      {1, "ev|kl|", false},  // cleared by the filter
      {2, "ev|kl|", false},  // the script rule wants "eval"
      {3, "ev|kl|", false},  // no name: NULL fails the function filter
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rule << " " << c.flow);
    const chain_result r = Check(Function(c.rule), 0, c.flow);
    if (!c.found) {
      ExpectNothingFound(r);
      continue;
    }
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.recognizer, RECOGNIZER_COMMON);
    EXPECT_STREQ(r.recognizer_name, "Common recognizer");
    EXPECT_EQ(r.chain_id, 701);
    EXPECT_STREQ(r.rule_text, "rule 701");
    EXPECT_EQ(r.chain_category, 1);
  }
}

// A version 3 script list whose first entry is 0 skips every chain; 0x2 still set brings the
// per-script rules in, which the same list then whitelists in the rule matcher.
TEST_F(CombinedCheckTest, FullyWhitelistedScriptFallsBack) {
  LegacyDescription legacy;
  legacy.scripts = {{"*", "all", std::vector<LegacyRule>{PrefixRule(702, "kl|")}}};
  LoadLegacy(legacy);
  CombinedDatabase db;
  db.initial_state = CombinedWords{0x2};
  CombinedFunctionRule r = Rule(0);
  r.chains = {Chain(11, {}), Chain(12, {})};
  db.function_rules.push_back(r);
  Load(db);
  LoadWhitelist(3, {{"/srv/a.php", {}}});
  zelt_set_cur_php_fname("/srv/a.php", &whitelist_map_, 1);
  ExpectNothingFound(Check(Function(0)));
  // 702 is charged although nothing is found: the script rule was reached and only then turned
  // down by the whitelist.
  EXPECT_EQ(TimedIds(), (std::vector<uint32_t>{400, 702}));
  // Without the list the first chain answers and the per-script rules are not consulted.
  zelt_set_cur_php_fname("/srv/b.php", &whitelist_map_, 1);
  EXPECT_EQ(Check(Function(0)).chain_id, 11);
  EXPECT_EQ(TimedIds(), std::vector<uint32_t>{400});
}

// Required bits of word 0 among 0x7DE8 upper-case the newest code of the queue buffer.
TEST_F(CombinedCheckTest, SomeRequiredBitsUpperCaseTheNewestFlowCode) {
  struct Case {
    CombinedWords mask;
    bool upper;
  };
  std::vector<Case> cases;
  // These ten bits make up 0x7DE8: the five from 0x400 to 0x4000 give 0x7C00, and 0x8, 0x20, 0x40,
  // 0x80 and 0x100 give 0x1E8.
  for (const uint64_t bit : {0x8, 0x20, 0x40, 0x80, 0x100, 0x400, 0x800, 0x1000, 0x2000, 0x4000}) {
    cases.push_back({CombinedWords{bit}, true});
  }
  // Bits outside 0x7DE8, among them 0x10 and 0x200, which lie between bits that count.
  for (const uint64_t bit : {0x0, 0x2, 0x4, 0x10, 0x200, 0x100000}) {
    cases.push_back({CombinedWords{bit}, false});
  }
  cases.push_back({CombinedWords{0, 0x800}, false});  // word 1 does not count
  CombinedDatabase db;
  db.state_words = 2;
  // All bits are present, so each mask is satisfied and the chain is selected in every case.
  db.initial_state = CombinedWords{~uint64_t{0}, ~uint64_t{0}};
  for (const Case &c : cases) {
    CombinedFunctionRule r = Rule(0);
    r.chains = {Chain(1, c.mask)};
    db.function_rules.push_back(r);
  }
  Load(db);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << std::hex << cases[i].mask[0] << " "
                                      << cases[i].mask.size());
    // A new buffer for each case leaves 'e' as its single and newest code. It reads back as "e|",
    // because a separator follows the code.
    zelt_queue_buffer_init(0);
    zelt_queue_buffer_add('e');
    EXPECT_EQ(Check(Function(i)).result, 1);
    EXPECT_STREQ(zelt_queue_buffer_string(), cases[i].upper ? "E|" : "e|");
  }
}

// ---- without scratch ----------------------------------------------------------------------------

TEST_F(CombinedCheckTest, WithoutScratchNoScannerBitIsSet) {
  const uint64_t flags = 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400 | 0x800;
  // What the scanners contribute when they run: both exclusion scans hit, the domain is listed,
  // and each of the five probe scanners finds its word.
  const uint64_t scanned = (kInitial & ~uint64_t{0x100 | 0x200}) | 0x80 | 0x400 | Bit(kFlowBit) |
                           Bit(kParamBit) | Bit(kScriptBit) | Bit(kParam0Bit) | Bit(kParam1Bit);
  for (const bool scratch : {true, false}) {
    SCOPED_TRACE(scratch ? "with scratch" : "without scratch");
    CombinedDatabase db = ProbeDatabase();
    // Leaving out the scanner list still gives a database that loads, but one for which no scratch
    // is made.
    db.scanner_list_none = !scratch;
    CombinedFunctionRule chained = ScanningRule(flags, "mail");
    // Chain 1 depends on a scanner and chain 2 on the function name, so the selection shows
    // whether scans took place.
    chained.chains = {Chain(1, CombinedBits({kFlowBit})), Chain(2, CombinedWords{0x800})};
    db.function_rules = {chained, ScanningRule(flags, "mail")};
    Load(db);
    ASSERT_EQ(CombinedDb().pd_scratch != nullptr, scratch);
    // One set of inputs serves every scan: the first parameter holds "zero" and "passwd", the
    // second "one", the third a listed domain and "ab", and the script "admin" and "ab".
    SetParams({"zero passwd", "one", "http://bad.test/ab"});
    SetScript("/srv/admin/ab.php");
    EXPECT_EQ(Selected(Function(0), 0, 0, "ev|"), scratch ? 1 : 2);
    // 0x1C is 0x4, 0x8 and 0x10, the flags that leave their own bit whatever their scan finds.
    // These and 0x800 need no scanner and so appear in both runs.
    EXPECT_EQ(Word0(Function(1), "ev|"), (scratch ? scanned : kInitial) | 0x1C | 0x800);
  }
}

// ---- request initialisation ---------------------------------------------------------------------

chain_result Garbage() {
  chain_result r;
  // Covers any padding too, so two records made here can be compared with memcmp.
  std::memset(&r, 0xA5, sizeof r);
  return r;
}

// The counterpart of Check for request initialisation, again with a garbage record and cleared
// charges. A second call wipes what TimedIds would have shown for the first.
chain_result RequestInit(int log_mode, int min_level, int group_key, const char *target) {
  chain_result r = Garbage();
  zelt_counter_saver_reset();
  zelt_check_chain_rinit(&r, log_mode, min_level, group_key, target);
  return r;
}

// The combined request-initialisation rule sees the parameters and an empty flow; its verdict
// is charged to 301 and upper-cases nothing.
TEST_F(CombinedCheckTest, RequestInitRuleOfTheCombinedDatabase) {
  CombinedDatabase db = ProbeDatabase();
  CombinedFunctionRule rinit = ScanningRule(0x4 | 0x8);
  // Chain 1 would come first if the flow contained "ev", so getting 90000 shows that the flow was
  // empty. The second mask contains 0x8, which would upper-case the newest code in an ordinary
  // check.
  rinit.chains = {Chain(1, CombinedBits({kFlowBit})),
                  Chain(90000, CombinedWords{0x8 | Bit(kParamBit)})};
  db.rinit_rule = rinit;
  Load(db);
  zelt_queue_buffer_init(0);
  zelt_queue_buffer_add('e');

  SetParams({"passwd"});
  const chain_result r = RequestInit(0, 0, 0, "/tmp/x");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.recognizer, RECOGNIZER_COMMON);
  EXPECT_STREQ(r.recognizer_name, "Common recognizer");
  EXPECT_EQ(r.chain_id, 90000);
  EXPECT_EQ(r.aux_code, 0u);
  EXPECT_STREQ(r.rule_text, "chain 90000");
  EXPECT_EQ(r.chain_category, 1);
  EXPECT_EQ(TimedIds(), std::vector<uint32_t>{301});
  EXPECT_STREQ(zelt_queue_buffer_string(), "e|");

  SetParams({"other"});
  ExpectNothingFound(RequestInit(0, 0, 0, "/tmp/x"));
  // The charge is made for trying the rule, not for finding something.
  EXPECT_EQ(TimedIds(), std::vector<uint32_t>{301});
  ExpectLogDefault(RequestInit(1, 0, 0, "/tmp/x"));
}

// zelt_pd_database_check_rinit leaves the record alone unless a chain is selected, and then
// sets only the fields of the verdict: no internal recognizer, no log default.
TEST_F(CombinedCheckTest, RequestInitCheckDoesNotClearTheRecord) {
  chain_result r = Garbage();
  // Returns 0 while no combined database is loaded and 1 once there is one, even if it has no rule
  // for request initialisation. The return value thus says who is responsible, not whether a chain
  // was selected.
  EXPECT_EQ(zelt_pd_database_check_rinit(&r, 0, 0, "", 0), 0);
  chain_result untouched = Garbage();
  EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0);

  CombinedDatabase db;
  db.function_rules = {Rule(0)};
  Load(db);
  EXPECT_EQ(zelt_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
  EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0);

  CombinedFunctionRule rinit = Rule(0);
  // Both the identifier above 119999 and the logger setting below would make the recognizer
  // internal in the full check; here it has to stay common.
  rinit.chains = {Chain(120000, {})};
  db.rinit_rule = rinit;
  Load(db);
  zelt_set_logger_rce();
  EXPECT_EQ(zelt_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.recognizer, RECOGNIZER_COMMON);
  EXPECT_EQ(r.chain_id, 120000);
  EXPECT_STREQ(r.rule_text, "chain 120000");
  EXPECT_EQ(r.chain_category, 0);
  // Still the garbage value: this field is not written even when a chain is selected.
  EXPECT_EQ(r.aux_code, untouched.aux_code);
  // The full request-initialisation check applies the internal recognizer.
  EXPECT_EQ(RequestInit(0, 0, 0, "/tmp/x").recognizer, RECOGNIZER_INTERNAL);
}

LegacyRule InitRule(uint64_t id) {
  // The prefix does not matter at request initialisation: rules made here are selected although
  // the flow does not begin with "never|".
  LegacyRule r = PrefixRule(id, "never|");
  r.rule_flags = RULE_FLAG_REQUEST_INIT;
  return r;
}

// A false-positive table whose key "a.php" lists the empty value.
rules::LegacyFpTable EmptyValueIsFalsePositive() {
  // Applies to /srv/a.php but not to /srv/c.php, which the tests use to switch the false positive
  // on and off.
  LegacyRule entry;
  entry.value_class = "A";
  return rules::LegacyFpTable{{{"a.php", {entry}}}};
}

TEST_F(CombinedCheckTest, LegacyRequestInitWalkTriesOnlyMarkedRules) {
  LegacyRule not_marked = PrefixRule(12, "never|");
  LegacyRule low = InitRule(13);
  low.rule_level = -1;
  LegacyRule script = InitRule(15);
  script.script_match_kind = 1;
  script.script_suffix = "b.php";
  LegacyRule own_fp = InitRule(16);
  own_fp.fp_table = EmptyValueIsFalsePositive();
  LegacyRule flow_mark = own_fp;
  // The copy brings along the identifier and text of rule 16 as well as its table, so both have to
  // be replaced. With flow_mark set, the table no longer rejects the rule.
  flow_mark.rule_id = 17;
  flow_mark.rule_info = "rule 17";
  flow_mark.flow_mark = 1;
  LegacyRule internal = InitRule(120001);
  internal.rule_kind = 1;
  LegacyDescription d;
  d.database.rules = {InitRule(11), not_marked, low,      InitRule(14),
                      script,       own_fp,     flow_mark, internal, InitRule(19)};
  // The third value is 0 in each group, so a group is walked only for its own key, and key 0
  // reaches none.
  d.database.groups = {{3, "three", 0, {11}},      {4, "four", 0, {12, 13, 14}},
                       {5, "five", 0, {15, 16, 17}}, {6, "six", 0, {120001}},
                       {8, "eight", 0, {19}}};
  // A target in this set keeps a rule from being reported: rule 19 is tried for both targets but
  // found only for /tmp/x.
  d.database.target_set = {"/etc/passwd"};
  LoadLegacy(d);
  struct Case {
    int group_key;
    int min_level;
    std::string script;
    const char *target;
    int32_t chain_id;
    std::vector<uint32_t> timed;
  };
  // The charges show where a rule drops out. Without the mark (12) or below min_level (13 at level
  // 0) it is not charged at all. A wrong script (15), a false positive (16) or a listed target
  // (19) rejects it after the charge. The walk ends at the first rule found: for /srv/b.php group
  // 5 stops at 15, while /srv/a.php goes on to 17.
  const Case cases[] = {
      {3, 0, "/srv/a.php", "/tmp/x", 11, {11}},
      {4, 0, "/srv/a.php", "/tmp/x", 14, {14}},
      {4, -1, "/srv/a.php", "/tmp/x", 13, {13}},
      {5, 0, "/srv/a.php", "/tmp/x", 17, {15, 16, 17}},
      {5, 0, "/srv/b.php", "/tmp/x", 15, {15}},
      {6, 0, "/srv/a.php", "/tmp/x", 120001, {120001}},
      {8, 0, "/srv/a.php", "/etc/passwd", 0, {19}},
      {8, 0, "/srv/a.php", "/tmp/x", 19, {19}},
      {0, 0, "/srv/a.php", "/tmp/x", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.group_key << " " << c.script << " "
                                      << c.target);
    SetScript(c.script);
    const chain_result r = RequestInit(0, c.min_level, c.group_key, c.target);
    EXPECT_EQ(TimedIds(), c.timed);
    if (c.chain_id == 0) {
      ExpectNothingFound(r);
      // Repeats the call in log mode. It must follow the comparison of TimedIds, because
      // RequestInit clears the charges.
      ExpectLogDefault(RequestInit(1, c.min_level, c.group_key, c.target));
      continue;
    }
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.chain_id, c.chain_id);
    EXPECT_STREQ(r.rule_text, ("rule " + std::to_string(c.chain_id)).c_str());
    EXPECT_EQ(r.recognizer, c.chain_id > 119999 ? RECOGNIZER_INTERNAL : RECOGNIZER_COMMON);
    EXPECT_EQ(r.chain_category, c.chain_id > 119999 ? 1 : 0);
  }
}

// Without a table of its own a rule is tested against the database's.
TEST_F(CombinedCheckTest, LegacyRequestInitWalkUsesTheGlobalFalsePositives) {
  LegacyDescription d;
  d.database.rules = {InitRule(18)};
  // With 1 as its third value the group is walked even for group key 0.
  d.database.groups = {{1, "all", 1, {18}}};
  d.database.fp_table = EmptyValueIsFalsePositive();
  LoadLegacy(d);
  SetScript("/srv/a.php");
  ExpectNothingFound(RequestInit(0, 0, 0, "/tmp/x"));
  // The rule was tried and then rejected through the database's table, so it is charged without
  // being found.
  EXPECT_EQ(TimedIds(), std::vector<uint32_t>{18});
  SetScript("/srv/c.php");
  EXPECT_EQ(RequestInit(0, 0, 0, "/tmp/x").chain_id, 18);
}

// With the combined database loaded the legacy rules are not walked, even when present.
TEST_F(CombinedCheckTest, CombinedDatabaseReplacesTheLegacyWalk) {
  LegacyDescription d;
  d.database.rules = {InitRule(18)};
  d.database.groups = {{1, "all", 1, {18}}};
  LoadLegacy(d);
  // Shows first that the legacy rule is found on its own, so that its silence below can be put
  // down to the combined database.
  EXPECT_EQ(RequestInit(0, 0, 0, "/tmp/x").chain_id, 18);
  CombinedDatabase db;
  db.function_rules = {Rule(0)};
  Load(db);
  ExpectNothingFound(RequestInit(0, 0, 0, "/tmp/x"));
  // Not even 301 is charged, because this database has no rule for request initialisation.
  EXPECT_EQ(TimedIds(), std::vector<uint32_t>{});
  ExpectLogDefault(RequestInit(1, 0, 0, "/tmp/x"));
}

TEST_F(CombinedCheckTest, NothingLoadedFindsNothing) {
  ExpectNothingFound(RequestInit(0, 0, 0, "/tmp/x"));
  ExpectLogDefault(RequestInit(1, 0, 0, "/tmp/x"));
  // Without a database match_rules returns before it writes its output, so the 7 has to survive.
  uint64_t word0 = 7;
  EXPECT_EQ(match_rules(nullptr, "", 0, 0, 0, &word0), nullptr);
  EXPECT_EQ(word0, 7u);
}

// ---- function info ------------------------------------------------------------------------------

TEST_F(CombinedCheckTest, MakeInfoDescribesTheFunctionRule) {
  struct Case {
    int8_t letter;
    uint64_t flags;
    // Three characters and the null of the literal. One case starts with a null byte, so the
    // comparison below goes by length and not by terminator.
    const char info[4];
  };
  // The letter comes first as it is, even when it is 0. The second character is '0' for flags of 0
  // and 'd' otherwise. For the third, 0x1 or 0x8 alone gives '@', 0x801 and 0x4001 give 'P', and
  // the remaining flags here give '0'. The last literal is split because 'd' is a hexadecimal
  // digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {'f', 0x801, "fdP"}, {'f', 0, "f00"},   {'f', 1, "fd@"},     {'f', 0x8, "fd@"},
      {'f', 0x4, "fd0"},   {'f', 0x2, "fd0"}, {'f', 0x10, "fd0"},  {'f', 0x4001, "fdP"},
      {0, 0x200, "\0d0"},  {static_cast<int8_t>(0xE9), 0x1, "\xe9" "d@"},
  };
  CombinedDatabase db;
  for (const Case &c : cases) db.function_rules.push_back(Rule(c.flags, "f", c.letter));
  Load(db);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The fourth '#' is a guard: exactly three characters are written, with no terminating null.
    char out[4] = {'#', '#', '#', '#'};
    zelt_pd_database_make_info(Function(i), out);
    EXPECT_EQ(std::string(out, 3), std::string(cases[i].info, 3)) << i;
    EXPECT_EQ(out[3], '#');
  }
}

}  // namespace
}  // namespace zelt
