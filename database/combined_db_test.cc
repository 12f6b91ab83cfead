/*
 * Builds combined databases from descriptions, damages the resulting images byte by byte, writes
 * them to a temporary directory and loads them through the zelt calls. The tests then look at the
 * process-wide CombinedDb() state: mapping, length, descriptor, scratch and current path. Since
 * that state outlives a test, the fixture resets it before and after each of its tests. Damage to
 * the container refuses a file, damage to scanners leaves it loaded without scratch, and damage to
 * a confirmation shows only when that confirmation is looked up. The last test stands apart and
 * checks the field positions in Hyperscan and PCRE images on which those bounds checks rest.
 */
#include "zelt/combined.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/combined_format.h"
#include "database/combined_refusal.h"
#include "database/database_internal.h"
#include "rules/combined_db_writer.h"
#include "rules/compiled_pcre.h"
#include "testing/library_state.h"
#include "testing/refusal_print.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/database.h"
#include "zelt/settings.h"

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
using rules::CombinedScanner;
using rules::MakeFunctionRule;
using testing::TempDir;

// Leaves match_limit unset, so the entry gets no extra block; the confirmation test sets the limit
// itself where it needs one.
CombinedConfirmation Confirmation(uint32_t bit, const char *regex) {
  CombinedConfirmation c;
  c.bit = bit;
  c.regex = regex;
  return c;
}

// A database in which every kind of link is used once: two words of condition set, scanners
// for a function rule, the mode rule, the exclusion list and domains, and one confirmation.
CombinedDatabase FullDatabase(int32_t db_sig = 11) {
  // Two state words make a set of 128 bits, numbered 0 to 127. The refusal cases depend on that
  // size: target_bit 128 and confirm_base 129 are the values that fall outside it.
  CombinedDatabase db;
  db.db_sig = db_sig;
  db.state_words = 2;
  db.confirm_base = 100;
  // Bit 70 falls in the second word, as its bit 6, so a set cut to one word would lose it.
  db.initial_state = CombinedBits({1, 70});
  db.confirmations.push_back(Confirmation(71, "ab+c"));
  // Each pattern carries its text, the identifier it reports and its Hyperscan flags. Identifier
  // 100 equals confirm_base, so it is also the one under which PdFindConfirmation returns the
  // first confirmation. The order here matters: tests patch the scanner list by position, with
  // flow in cell 0 and param in cell 1.
  db.scanners = {
      {"flow", {{"ev(al)?", 3, 0}, {"system", 100, HS_FLAG_SINGLEMATCH}}},
      {"param", {{"passwd", 65, 0}}},
      {"exclude", {{"\\.example\\.org", 1, 0}}},
      {"domain", {{"^bad\\.test$", 1, 0}}},
      {"mode", {{"x+y", 9, 0}}},
  };
  db.exclude_scanner = "exclude";
  db.domain_scanner = "domain";
  CombinedFunctionRule eval = MakeFunctionRule("eval", 'e', 0x0C);
  eval.flow_scanner = "flow";
  eval.param_scanner = "param";
  // The filter ties the two scanners of this rule together: its target, 65, is what param reports
  // for passwd, and its mask holds 3, which flow reports for ev.
  CombinedFilter filter;
  filter.target_bit = 65;
  filter.mask = CombinedBits({3});
  eval.filters.push_back(filter);
  CombinedChain chain;
  chain.chain_id = 7;
  chain.group = CombinedGroup{2, 0};
  chain.chain_name = "eval chain";
  // Bit 3 lies in word 0 and bit 65 in word 1, so the mask needs both words of the set.
  chain.mask = CombinedBits({3, 65});
  eval.chains.push_back(chain);
  db.function_rules.push_back(eval);
  db.mode_rule = MakeFunctionRule("fopen", 'f', 0x1000);
  db.mode_rule->param1_scanner = "mode";
  // This rule has neither a name nor a scanner, so the full fixture also covers a function rule
  // whose name is absent.
  db.rinit_rule = MakeFunctionRule(nullptr, 0, 0x10);
  return db;
}

// Only the header, with an empty function_rules list and no links.
CombinedDatabase MinimalDatabase() {
  // A none scanner list is stored as offset 0. Such a file loads, but with the reason kNoScanners
  // and no scratch, which makes it a cheap valid database for tests that need one to be replaced
  // or released.
  CombinedDatabase db;
  db.scanner_list_none = true;
  return db;
}

// Reads the stored value at a file offset, mostly to follow a link to the structure it points at.
// There is no bounds check, so the caller keeps offset + 8 within the image.
uint64_t Word(const CombinedImage &image, uint64_t offset) {
  return DecodeFixed64(image.bytes.data() + offset);
}

// Sets access and modification time alike. The ASSERT returns from this helper only, so after a
// failure the calling test is marked failed but runs on.
void SetMtime(const std::string &path, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// F_GETFD changes nothing and fails for a number that is not an open descriptor, so it can probe
// one that may already be closed.
bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Appends a function rule with no name and no scanners, followed by the list words `lists`
// (its filters list, then its chains list), and makes it the mode rule.
void ModeRuleAtTheEnd(CombinedImage &i, const std::vector<uint64_t> &lists) {
  // The rule starts where the image ended and its list words become the last of the file. A list
  // given without its closing 0 therefore runs into the end of the file, with no later data that
  // could end it by chance.
  const uint64_t at = i.bytes.size();
  i.bytes.append(sizeof(pd_function_rule) + 8 * lists.size(), '\0');
  for (size_t k = 0; k < lists.size(); ++k) i.Put64(at + kPdFiltersOffset + 8 * k, lists[k]);
  i.Put64(offsetof(pd_header, mode_rule), at);
}

// Gives each test an empty library state and a temporary directory as base directory. Tests name
// the candidate files with UsePaths, load through zelt_pd_database_init and inspect CombinedDb().
class CombinedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    // The legacy copy goes too, because zelt_get_current_db_sig falls back to it when no combined
    // database is loaded.
    ClearGlobalCopy();
    ASSERT_EQ(zelt_set_opts_base_dir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // Runs while dir_ still exists: the fixture's members are destroyed after TearDown, so the
    // database is released and the base directory unset before the files go.
    ResetLibraryState();
    ClearGlobalCopy();
    zelt_set_opts_base_dir(nullptr);
  }

  // Makes `first` and `second` (full paths, kept alive by the fixture) the candidates.
  void UsePaths(const std::string &first, const std::string &second) {
    // The copies are made before the library gets the pointers, so callers may pass temporaries
    // such as dir_.File("x"). A later call replaces both strings and hands over both pointers
    // again.
    first_ = first;
    second_ = second;
    zelt_pd_set_v2_database_paths(first_.c_str(), second_.c_str());
  }

  // The load of `path` ends with `reason`, and loads the file exactly when zelt_pd_database_init
  // would. Before it, CheckCombinedFile gives `checked` (by default the same reason, and the same
  // offset) and leaves the database loaded then as it was.
  void ExpectLoadReason(const std::string &path, CombinedRefusal reason,
                        std::optional<CombinedRefusal> checked = std::nullopt) {
    // The old pointers are kept for comparison only. The load further down releases or replaces
    // what they refer to, so they must not be followed after it.
    const unsigned char *loaded = CombinedDb().pd_map;
    const hs_scratch_t *scratch = CombinedDb().pd_scratch;
    uint64_t checked_at = 0;
    EXPECT_EQ(CheckCombinedFile(path.c_str(), &checked_at), checked.value_or(reason));
    EXPECT_EQ(CombinedDb().pd_map, loaded);
    EXPECT_EQ(CombinedDb().pd_scratch, scratch);

    CombinedRefusal got = CombinedRefusal::kNone;
    uint64_t loaded_at = 0;
    // CombinedLoaded tells the reasons that still leave a mapped database, such as kNone and
    // kNoScanners, from the refusals. The return value and the mapping must both agree with it.
    // Afterwards the earlier database is gone, so a caller that needs one has to load it again.
    EXPECT_EQ(LoadCombinedWithReason(path.c_str(), &got, &loaded_at), CombinedLoaded(reason) ? 1 : 0);
    EXPECT_EQ(got, reason);
    EXPECT_EQ(CombinedDb().pd_map != nullptr, CombinedLoaded(reason));
    // When the check is expected to stop for a different reason than the load, the two offsets
    // describe different places and are not compared.
    if (!checked) {
      EXPECT_EQ(checked_at, loaded_at);
    }
  }

  // Loads a valid database from its own file, so that a test can see it released.
  void LoadGood() {
    // The second candidate never exists, so the choice between files plays no part. The minimal
    // database has no scanners, so init returns 1 while pd_scratch stays null.
    WriteCombinedDatabase(MinimalDatabase(), dir_.File("good.v2"));
    UsePaths(dir_.File("good.v2"), dir_.File("missing"));
    ASSERT_EQ(zelt_pd_database_init(), 1);
  }

  TempDir dir_;
  std::string first_;
  std::string second_;
};

// ---- choice of the file ---------------------------------------------------------------------

TEST_F(CombinedDbTest, ChoosesTheCandidateByWholeSeconds) {
  // Times are given as a base second plus nanoseconds so that a case can place two files within
  // one second. The later whole second wins and a tie goes to the first candidate. For example,
  // 100000000 ns against 900000000 ns in the same second still picks the first, although the
  // second is newer.
  struct Case {
    const char *what;
    bool first_exists;
    bool second_exists;
    long first_nsec;   // modification times: base second + offset
    int second_delta;  // seconds of the second relative to the first
    long second_nsec;
    int32_t expected_sig;  // 1: first, 2: second
  };
  const Case cases[] = {
      {"only first", true, false, 0, 0, 0, 1},
      {"only second", false, true, 0, 0, 0, 2},
      {"same second, first later within it", true, true, 900000000, 0, 100000000, 1},
      {"same second, second later within it", true, true, 100000000, 0, 900000000, 1},
      {"first one second older", true, true, 900000000, 1, 0, 2},
      {"first one second newer", true, true, 0, -1, 900000000, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the database and path of the previous case, so a load that does nothing cannot pass on
    // old results.
    ResetCombinedDbState();
    TempDir dir;
    const std::string first = dir.File("first.v2");
    const std::string second = dir.File("second.v2");
    constexpr time_t kBase = 1700000000;
    if (c.first_exists) {
      WriteCombinedDatabase(FullDatabase(1), first);
      SetMtime(first, kBase, c.first_nsec);
    }
    if (c.second_exists) {
      WriteCombinedDatabase(FullDatabase(2), second);
      SetMtime(second, kBase + c.second_delta, c.second_nsec);
    }
    UsePaths(first, second);
    ASSERT_EQ(zelt_pd_database_init(), 1);
    // The two files differ in db_sig, 1 or 2, so the signature shows whose content was mapped, and
    // the path check shows that the recorded name goes with it.
    EXPECT_EQ(zelt_get_current_db_sig(), c.expected_sig);
    EXPECT_STREQ(zelt_get_current_db_path(), (c.expected_sig == 1 ? first : second).c_str());
  }
}

TEST_F(CombinedDbTest, NeitherCandidateKeepsTheLoadedDatabaseAndPath) {
  LoadGood();
  const unsigned char *map = CombinedDb().pd_map;
  // With no candidate present init fails before it touches the current state: the mapping pointer
  // is the same and the path still names good.v2. A candidate that exists but is refused does
  // release the old database, as the damage table shows.
  UsePaths(dir_.File("none1"), dir_.File("none2"));
  EXPECT_EQ(zelt_pd_database_init(), 0);
  EXPECT_EQ(CombinedDb().pd_map, map);
  EXPECT_EQ(zelt_get_current_db_path(), dir_.File("good.v2"));
}

TEST_F(CombinedDbTest, DefaultPathsFollowTheBaseDirectoryOfEachLoad) {
  // Second default only.
  WriteCombinedDatabase(FullDatabase(5), dir_.File(".rules.v2"));
  ASSERT_EQ(zelt_pd_database_init(), 1);
  EXPECT_EQ(zelt_get_current_db_sig(), 5);
  EXPECT_EQ(zelt_get_current_db_path(), dir_.File(".rules.v2"));

  // Both defaults in the same second: the versioned one.
  const std::string versioned = dir_.File("sigs/PA_RULES_VERSION/.rules.v2");
  WriteCombinedDatabase(FullDatabase(6), versioned);
  // The versioned file is given the earlier time within the second, so it can win only as the
  // first candidate on a tie and not by being newer.
  SetMtime(versioned, 1700000000, 0);
  SetMtime(dir_.File(".rules.v2"), 1700000000, 500000000);
  ASSERT_EQ(zelt_pd_database_init(), 1);
  EXPECT_EQ(zelt_get_current_db_sig(), 6);
  EXPECT_EQ(zelt_get_current_db_path(), versioned);

  // Another base directory takes effect at the next load.
  TempDir other;
  WriteCombinedDatabase(FullDatabase(7), other.File(".rules.v2"));
  // The trailing slash must not show up in the result: the current path below has to equal the one
  // built without it.
  ASSERT_EQ(zelt_set_opts_base_dir((other.path() + "/").c_str()), 0);
  ASSERT_EQ(zelt_pd_database_init(), 1);
  EXPECT_EQ(zelt_get_current_db_sig(), 7);
  EXPECT_EQ(zelt_get_current_db_path(), other.File(".rules.v2"));

  // Replacing only the second path keeps the first default.
  const std::string custom = dir_.File("custom.v2");
  WriteCombinedDatabase(FullDatabase(8), custom);
  // A null first path selects the default for that position. That default does not exist yet under
  // the new base directory, so the first load here falls to custom.v2.
  zelt_pd_set_v2_database_paths(nullptr, custom.c_str());
  ASSERT_EQ(zelt_pd_database_init(), 1);
  EXPECT_EQ(zelt_get_current_db_sig(), 8);
  // Written after custom.v2, so its whole second is the same or later. In both cases the first
  // candidate wins and the signature changes from 8 to 9.
  WriteCombinedDatabase(FullDatabase(9), other.File("sigs/PA_RULES_VERSION/.rules.v2"));
  ASSERT_EQ(zelt_pd_database_init(), 1);
  EXPECT_EQ(zelt_get_current_db_sig(), 9);
  EXPECT_EQ(CombinedDb().pd_db_paths[1], custom.c_str());
}

// ---- refused files --------------------------------------------------------------------------

TEST_F(CombinedDbTest, RefusesDamagedContainersAndReleasesThePreviousDatabase) {
  using Damage = std::function<void(CombinedImage &)>;
  struct Case {
    const char *what;
    bool full;  // FullDatabase, else MinimalDatabase
    Damage damage;
    CombinedRefusal reason;
  };
  using R = CombinedRefusal;
  const auto size = [](const CombinedImage &i) { return uint64_t{i.bytes.size()}; };
  // The lists of a rule start at byte 64. FullDatabase has one filter and one chain, so the words
  // are filter at 64, 0 at 72, chain at 80 and 0 at 88. Adding a second filter to the fixture
  // would move the chain and break these offsets.
  const auto filter = [](const CombinedImage &i) { return Word(i, i.function_rules[0] + 64); };
  const auto chain = [](const CombinedImage &i) { return Word(i, i.function_rules[0] + 80); };
  const auto unterminated_text_at_end = [](CombinedImage &i) {
    // Fills the last eight bytes with the letter A, so a text starting there meets the end of the
    // file before any zero byte.
    i.Put64(i.bytes.size() - 8, 0x4141414141414141ull);
    return i.bytes.size() - 8;
  };
  // Each case changes one thing so that one particular check must catch it. For example,
  // initial_state at size - 8 leaves 8 bytes where a two-word set needs 16. The 32-bit value
  // 0xFFFFFFFF serves as a negative number, and target_bit 128 is one above the last bit, 127.
  const Case cases[] = {
      {"empty file", false, [](CombinedImage &i) { i.Truncate(0); }, R::kTooShort},
      {"15 bytes", false, [](CombinedImage &i) { i.Truncate(15); }, R::kTooShort},
      {"header without function_rules list", false, [](CombinedImage &i) { i.Truncate(100); },
       R::kTooShort},
      {"magic", false, [](CombinedImage &i) { i.Put64(0, kPdMagic ^ 0x100); }, R::kMagic},
      {"format", false, [](CombinedImage &i) { i.Put64(8, kPdFormat + 1); }, R::kFormat},
      {"state_words 0", false, [](CombinedImage &i) { i.Put32(20, 0); }, R::kStateWords},
      {"state_words negative", false, [](CombinedImage &i) { i.Put32(20, 0xFFFFFFFF); },
       R::kStateWords},
      {"state_words too large", false, [](CombinedImage &i) { i.Put32(20, kPdMaxStateWords + 1); },
       R::kStateWords},
      {"confirm_base above the set", true, [](CombinedImage &i) { i.Put32(24, 129); },
       R::kConfirmBase},
      {"initial_state past the end", true, [&](CombinedImage &i) { i.Put64(32, size(i) - 8); },
       R::kInitialState},
      {"scanner_list past the end", true, [&](CombinedImage &i) { i.Put64(56, size(i) + 8); },
       R::kScannerList},
      {"scanner_list unterminated", true,
       [&](CombinedImage &i) {
         // Any value but 0 will do here: the list begins at the last word of the file, and a word
         // that is not 0 does not end it.
         i.Put64(size(i) - 8, 64);
         i.Put64(56, size(i) - 8);
       },
       R::kScannerList},
      {"function_rules unterminated", false, [](CombinedImage &i) { i.Put64(96, 5); },
       R::kFunctionRules},
      {"function rule past the end", true, [&](CombinedImage &i) { i.Put64(96, size(i) - 32); },
       R::kFunctionRule},
      {"mode_rule past the end", true, [&](CombinedImage &i) { i.Put64(88, size(i) + 4096); },
       R::kFunctionRule},
      {"rinit_rule past the end", true, [&](CombinedImage &i) { i.Put64(80, size(i)); },
       R::kFunctionRule},
      {"function name unterminated", true,
       [&](CombinedImage &i) { i.Put64(i.function_rules[0], unterminated_text_at_end(i)); },
       R::kFunctionName},
      {"filters list unterminated", true,
       [&](CombinedImage &i) { ModeRuleAtTheEnd(i, {filter(i)}); }, R::kFilterList},
      {"filter mask past the end", true,
       [&](CombinedImage &i) { i.Put64(i.function_rules[0] + 64, size(i) - 16); }, R::kFilter},
      {"target_bit above the set", true, [&](CombinedImage &i) { i.Put32(filter(i), 128); },
       R::kTargetBit},
      {"target_bit negative", true, [&](CombinedImage &i) { i.Put32(filter(i), 0xFFFFFFFF); },
       R::kTargetBit},
      {"chains list unterminated", true,
       [&](CombinedImage &i) {
         // The filters list is closed by its 0 so that reading gets past it. Only the chains list
         // after it is left open, which makes kChainList the reason and not kFilterList.
         ModeRuleAtTheEnd(i, {filter(i), 0, chain(i)});
       },
       R::kChainList},
      {"chain mask past the end", true,
       [&](CombinedImage &i) { i.Put64(i.function_rules[0] + 80, size(i) - 40); }, R::kChain},
      {"group past the end", true, [&](CombinedImage &i) { i.Put64(chain(i) + 16, size(i) - 4); },
       R::kGroup},
      {"chain_name unterminated", true,
       [&](CombinedImage &i) { i.Put64(chain(i) + 24, unterminated_text_at_end(i)); },
       R::kChainName},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A database has to be loaded first, or the null checks below would hold even if the refused
    // load released nothing.
    LoadGood();
    CombinedImage image = BuildCombinedImage(c.full ? FullDatabase() : MinimalDatabase());
    c.damage(image);
    const std::string path = dir_.File("damaged.v2");
    image.Write(path);
    UsePaths(path, dir_.File("missing"));
    EXPECT_EQ(zelt_pd_database_init(), 0);
    EXPECT_EQ(CombinedDb().pd_map, nullptr);
    EXPECT_EQ(CombinedDb().pd_map_length, 0u);
    EXPECT_EQ(CombinedDb().pd_fd, -1);
    EXPECT_EQ(CombinedDb().pd_scratch, nullptr);
    // The path moves to the refused file although nothing is loaded, unlike the case with no
    // candidate, where the old path stays.
    EXPECT_EQ(zelt_get_current_db_path(), path);
    // The refusal has just released the good database. It is loaded again so that ExpectLoadReason
    // can see the check leave it alone and the load drop it.
    LoadGood();
    ExpectLoadReason(path, c.reason);
  }
}

TEST_F(CombinedDbTest, RefusesWhatCannotBeOpenedOrMapped) {
  LoadGood();
  // Loading a missing path directly ends with kOpen and releases the current database. This
  // differs from zelt_pd_database_init, which keeps it when neither candidate exists.
  ExpectLoadReason(dir_.File("missing"), CombinedRefusal::kOpen);
  // A directory opens and has a size, but cannot be mapped. Its entries make it long enough to
  // pass the length check on file systems that count them.
  const std::string directory = dir_.File("directory.v2");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  for (int k = 0; k < 8; ++k)
    rules::WriteFile(directory + "/entry-with-a-long-name-" + std::to_string(k), "");
  struct stat st;
  ASSERT_EQ(stat(directory.c_str(), &st), 0);
  // A container needs the header and at least the one word that ends the function_rules list. A
  // directory reporting fewer bytes would be refused for its length and never reach the mapping
  // step, so the test has nothing to show there.
  if (st.st_size < static_cast<off_t>(kPdFunctionRulesOffset + 8)) {
    GTEST_SKIP() << "directories are " << st.st_size << " bytes here";
  }
  LoadGood();
  UsePaths(directory, dir_.File("missing"));
  EXPECT_EQ(zelt_pd_database_init(), 0);
  EXPECT_EQ(CombinedDb().pd_map, nullptr);
  ExpectLoadReason(directory, CombinedRefusal::kMap);
}

TEST_F(CombinedDbTest, TheUndamagedFixturesOfTheRefusalTableLoad) {
  // Shows that the refusals in the damage table come from the damage: the same two descriptions
  // load when written unchanged. Only the full one has scanners and therefore a scratch.
  for (const bool full : {false, true}) {
    WriteCombinedDatabase(full ? FullDatabase() : MinimalDatabase(), dir_.File("ok.v2"));
    UsePaths(dir_.File("ok.v2"), dir_.File("missing"));
    EXPECT_EQ(zelt_pd_database_init(), 1) << full;
    EXPECT_EQ(CombinedDb().pd_scratch != nullptr, full);
    ExpectLoadReason(dir_.File("ok.v2"),
                     full ? CombinedRefusal::kNone : CombinedRefusal::kNoScanners);
  }
  // The mode rule that the list cases above append, with both lists terminated.
  CombinedImage image = BuildCombinedImage(FullDatabase());
  const uint64_t rule = image.function_rules[0];
  // The words are filter, 0, chain, 0. The rule appended at the end is accepted in this form, so
  // in the table it is the absent 0 that causes the refusal.
  ModeRuleAtTheEnd(image, {Word(image, rule + 64), 0, Word(image, rule + 80), 0});
  image.Write(dir_.File("ok.v2"));
  UsePaths(dir_.File("ok.v2"), dir_.File("missing"));
  EXPECT_EQ(zelt_pd_database_init(), 1);
  ExpectLoadReason(dir_.File("ok.v2"), CombinedRefusal::kNone);
}

// The largest condition set accepted: every mask and the initial set hold kPdMaxStateWords
// words, and a filter's target bit may be the set's last.
TEST_F(CombinedDbTest, LargestConditionSetLoads) {
  CombinedDatabase db = FullDatabase();
  db.state_words = kPdMaxStateWords;
  // Bits count from 0, so the last bit of the set is 64 * kPdMaxStateWords - 1; with two words
  // that would be 127.
  db.function_rules[0].filters[0].target_bit = 64 * kPdMaxStateWords - 1;
  WriteCombinedDatabase(db, dir_.File("wide.v2"));
  UsePaths(dir_.File("wide.v2"), dir_.File("missing"));
  EXPECT_EQ(zelt_pd_database_init(), 1);
  ExpectLoadReason(dir_.File("wide.v2"), CombinedRefusal::kNone);
}

// ---- scanners -------------------------------------------------------------------------------

TEST_F(CombinedDbTest, UnusableScannersLeaveTheDatabaseLoadedWithoutScratch) {
  using Damage = std::function<void(CombinedDatabase &, CombinedImage &)>;
  // In these cases the container itself is sound, so init returns 1 and the file stays mapped, but
  // pd_scratch stays null. A damage acts either on the description before the image is built or on
  // the finished bytes, and the callback uses just the argument that fits.
  struct Case {
    const char *what;
    Damage damage;  // changes the description (before the build) or the image (after)
    bool before;
    CombinedRefusal reason;
    // CheckCombinedFile's reason, when it tells the file apart from the load.
    std::optional<CombinedRefusal> checked = std::nullopt;
  };
  using R = CombinedRefusal;
  const Case cases[] = {
      {"corrupted bytecode byte",
       [](CombinedDatabase &, CombinedImage &i) { i.CorruptScanner("param"); }, false,
       R::kScratchAlloc},
      // The listed scanner moves; a check would still run it from the old offset.
      {"scanner moved 8 bytes off alignment",
       [](CombinedDatabase &, CombinedImage &i) {
         // Cell 1 of the list belongs to param. The function rule still holds the old offset,
         // which is now in no cell, so the reason is the unlisted scanner and not the alignment.
         i.Put64(i.scanner_list + 8, i.scanners.at("param") + 8);
       },
       false, R::kRuleScannerUnlisted},
      {"scanner moved past the end",
       [](CombinedDatabase &, CombinedImage &i) { i.Put64(i.scanner_list, i.bytes.size() + 64); },
       false, R::kRuleScannerUnlisted},
      // The scanner moves in the list and in the function rule that runs it.
      {"scanner 8 bytes off alignment",
       [](CombinedDatabase &, CombinedImage &i) {
         // Moving the list cell and the rule together keeps them in agreement, so the check of
         // rules against the list passes and the alignment is what fails.
         const uint64_t moved = i.scanners.at("param") + 8;
         i.Put64(i.scanner_list + 8, moved);
         i.Put64(i.function_rules[0] + offsetof(pd_function_rule, param_scanner), moved);
       },
       false, R::kScannerAlignment},
      {"scanner past the end",
       [](CombinedDatabase &, CombinedImage &i) {
         // Rounds to a multiple of 64 that is always above the file size: 1000 gives 1064 / 64 *
         // 64 = 1024, and 1024 gives 1088. Being aligned, the offset passes the alignment check
         // and fails because no header fits there.
         const uint64_t moved = (i.bytes.size() + 64) / 64 * 64;
         i.Put64(i.scanner_list, moved);
         i.Put64(i.function_rules[0] + offsetof(pd_function_rule, flow_scanner), moved);
       },
       false, R::kScannerHeader},
      // An offset near the top of the address range: taken as an address it would wrap.
      {"scanner at an offset that wraps around",
       [](CombinedDatabase &, CombinedImage &i) {
         // The value is 2^64 - 256, a multiple of 64, so alignment does not stop it. Adding 256 or
         // more to it wraps past zero, so a bound computed as offset plus size could look small.
         const uint64_t wrapping = ~uint64_t{0} - 255;
         i.Put64(i.scanner_list, wrapping);
         i.Put64(i.function_rules[0] + offsetof(pd_function_rule, flow_scanner), wrapping);
       },
       false, R::kScannerHeader},
      {"last scanner cut short",
       [](CombinedDatabase &, CombinedImage &i) { i.Truncate(i.bytes.size() - 100); }, false,
       R::kImageLength},
      {"image length beyond the file",
       [](CombinedDatabase &, CombinedImage &i) {
         i.Put32(i.scanners.at("flow") + kHsImageLengthOffset, 0x7FFFFFF0);
       },
       false, R::kImageLength},
      {"image bytecode beyond the file",
       [](CombinedDatabase &, CombinedImage &i) {
         i.Put32(i.scanners.at("flow") + kHsImageBytecodeOffset, 0x7FFFFFF0);
       },
       false, R::kImageBytecode},
      {"image bytecode off alignment",
       [](CombinedDatabase &, CombinedImage &i) {
         const uint64_t field = i.scanners.at("flow") + kHsImageBytecodeOffset;
         // Adding 8 to the bytecode offset keeps it within the file but takes the bytecode off its
         // 64-byte boundary, which separates this case from the one before.
         i.Put32(field, DecodeFixed32(i.bytes.data() + field) + 8);
       },
       false, R::kImageBytecodeAlignment},
      {"function rule scanner not listed",
       [](CombinedDatabase &d, CombinedImage &) {
         // The scanner is still written to the image and the rule still refers to it; only its
         // cell in the list is left out.
         d.scanner_list = std::vector<std::string>{"flow", "exclude", "domain", "mode"};
       },
       true, R::kRuleScannerUnlisted},
      {"mode_rule scanner not listed",
       [](CombinedDatabase &d, CombinedImage &) {
         d.scanner_list = std::vector<std::string>{"flow", "param", "exclude", "domain"};
       },
       true, R::kRuleScannerUnlisted},
      {"exclude scanner not listed",
       [](CombinedDatabase &d, CombinedImage &) {
         d.scanner_list = std::vector<std::string>{"flow", "param", "domain", "mode"};
       },
       true, R::kExcludeScannerUnlisted},
      {"domain scanner not listed",
       [](CombinedDatabase &d, CombinedImage &) {
         d.scanner_list = std::vector<std::string>{"flow", "param", "exclude", "mode"};
       },
       true, R::kDomainScannerUnlisted},
      {"function rules' scanners with a none scanner_list",
       [](CombinedDatabase &d, CombinedImage &) { d.scanner_list_none = true; }, true,
       R::kNoScanners, R::kExcludeScannerUnlisted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CombinedDatabase db = FullDatabase();
    CombinedImage unused;
    // Exactly one of the two calls runs. The image passed here is an empty placeholder, since
    // nothing has been built yet.
    if (c.before) c.damage(db, unused);
    CombinedImage image = BuildCombinedImage(db);
    if (!c.before) c.damage(db, image);
    const std::string path = dir_.File("scanner.v2");
    image.Write(path);
    UsePaths(path, dir_.File("missing"));
    EXPECT_EQ(zelt_pd_database_init(), 1);
    EXPECT_NE(CombinedDb().pd_map, nullptr);
    EXPECT_EQ(CombinedDb().pd_scratch, nullptr);
    // The reasons differ only for the none scanner_list: the load ends at kNoScanners, while
    // CheckCombinedFile goes on and reports the exclude scanner as unlisted.
    ExpectLoadReason(path, c.reason, c.checked);
    EXPECT_EQ(CombinedDb().pd_scratch, nullptr);
  }
}

TEST_F(CombinedDbTest, EmptyOrNoneScannerListLoadsWithoutScratch) {
  for (const bool none : {false, true}) {
    CombinedDatabase db = MinimalDatabase();
    db.scanner_list_none = none;
    db.scanner_list = std::vector<std::string>{};
    // The rule names no scanner, so an empty list contradicts nothing in the file and kNoScanners
    // is the only reason left.
    db.function_rules.push_back(MakeFunctionRule("f", 0, 0x800));
    CombinedImage image = BuildCombinedImage(db);
    // None is stored as offset 0, whereas an empty list has a real offset and holds nothing but
    // its end. Both must lead to the same result.
    EXPECT_EQ(image.scanner_list == 0, none);
    image.Write(dir_.File("list.v2"));
    UsePaths(dir_.File("list.v2"), dir_.File("missing"));
    EXPECT_EQ(zelt_pd_database_init(), 1) << none;
    EXPECT_NE(CombinedDb().pd_map, nullptr);
    EXPECT_EQ(CombinedDb().pd_scratch, nullptr);
    ExpectLoadReason(dir_.File("list.v2"), CombinedRefusal::kNoScanners);
  }
}

struct Matches {
  std::vector<unsigned> ids;
};

// Hyperscan stops a scan when the callback returns a value other than 0, so returning 0 is what
// lets later matches be recorded.
int Record(unsigned id, unsigned long long, unsigned long long, unsigned, void *context) {
  static_cast<Matches *>(context)->ids.push_back(id);
  return 0;
}

TEST_F(CombinedDbTest, LoadsAValidFileReadOnlyWithOneScratchForEveryScanner) {
  const CombinedImage image = BuildCombinedImage(FullDatabase());
  const std::string path = dir_.File("valid.v2");
  image.Write(path);
  UsePaths(path, dir_.File("missing"));
  ASSERT_EQ(zelt_pd_database_init(), 1);
  ASSERT_NE(CombinedDb().pd_map, nullptr);
  EXPECT_EQ(CombinedDb().pd_map_length, image.bytes.size());
  EXPECT_TRUE(DescriptorOpen(CombinedDb().pd_fd));
  ASSERT_NE(CombinedDb().pd_scratch, nullptr);
  // The mapped bytes equal the written image, so the load neither relocates nor patches anything
  // in place.
  EXPECT_EQ(std::memcmp(CombinedDb().pd_map, image.bytes.data(), image.bytes.size()), 0);

  // The mapping is private and read-only.
  char start[32];
  // A line of /proc/self/maps starts with the region's first address in hexadecimal and a dash.
  // The dash keeps a shorter address from matching the start of a longer one.
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(CombinedDb().pd_map));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::string found;
  while (std::getline(maps, line)) {
    if (line.starts_with(start)) found = line;
  }
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found.find(" r--p "), std::string::npos) << found;

  // The one scratch serves every scanner, used in place.
  struct Probe {
    const char *scanner;
    const char *text;
    std::vector<unsigned> ids;
  };
  // Hyperscan reports every end of a match, so ev(al)? fires after "ev" and again after "eval",
  // giving 3 twice. The pattern for system has HS_FLAG_SINGLEMATCH and reports 100 once.
  const Probe probes[] = {{"flow", "eval system", {3, 3, 100}},
                          {"param", "/etc/passwd", {65}},
                          {"exclude", "www.example.org", {1}},
                          {"domain", "bad.test", {1}},
                          {"mode", "xxy", {9}}};
  for (const Probe &p : probes) {
    SCOPED_TRACE(p.scanner);
    // PdAt turns a file offset into an address in the mapping, so the scan runs on the serialized
    // image itself without deserializing a copy.
    const auto *db = reinterpret_cast<const hs_database_t *>(PdAt(image.scanners.at(p.scanner)));
    Matches m;
    EXPECT_EQ(hs_scan(db, p.text, std::strlen(p.text), 0, CombinedDb().pd_scratch, Record, &m),
              HS_SUCCESS);
    EXPECT_EQ(m.ids, p.ids);
  }
}

TEST_F(CombinedDbTest, DeinitReleasesEverythingAndCanBeRepeated) {
  WriteCombinedDatabase(FullDatabase(), dir_.File("valid.v2"));
  UsePaths(dir_.File("valid.v2"), dir_.File("missing"));
  ASSERT_EQ(zelt_pd_database_init(), 1);
  // The number is saved first because deinit resets pd_fd to -1, and the test has to ask the
  // system whether the descriptor was really closed.
  const int fd = CombinedDb().pd_fd;
  zelt_pd_database_deinit();
  EXPECT_EQ(CombinedDb().pd_map, nullptr);
  EXPECT_EQ(CombinedDb().pd_map_length, 0u);
  EXPECT_EQ(CombinedDb().pd_fd, -1);
  EXPECT_EQ(CombinedDb().pd_scratch, nullptr);
  EXPECT_FALSE(DescriptorOpen(fd));
  zelt_pd_database_deinit();
  EXPECT_EQ(CombinedDb().pd_map, nullptr);
  // With the combined database gone and the legacy copy cleared in SetUp, neither source has a
  // signature and the result is 0.
  EXPECT_EQ(zelt_get_current_db_sig(), 0);
}

TEST_F(CombinedDbTest, ReloadReplacesTheLoadedDatabase) {
  WriteCombinedDatabase(FullDatabase(1), dir_.File("a.v2"));
  WriteCombinedDatabase(FullDatabase(2), dir_.File("b.v2"));
  UsePaths(dir_.File("a.v2"), dir_.File("missing"));
  ASSERT_EQ(zelt_pd_database_init(), 1);
  UsePaths(dir_.File("b.v2"), dir_.File("missing"));
  ASSERT_EQ(zelt_pd_database_init(), 1);
  EXPECT_EQ(zelt_get_current_db_sig(), 2);
  EXPECT_NE(CombinedDb().pd_scratch, nullptr);
  // Exactly one descriptor of the two files is open: the first was closed by the reload.
  int open_files = 0;
  // Each open descriptor appears as a link under /proc/self/fd that names its file. Numbers that
  // are not open make readlink fail and are skipped.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink writes no terminating zero; one byte of the buffer was held back for it.
    target[n] = '\0';
    const std::string t = target;
    if (t == dir_.File("a.v2") || t == dir_.File("b.v2")) ++open_files;
  }
  EXPECT_EQ(open_files, 1);
}

// ---- signature ------------------------------------------------------------------------------

TEST_F(CombinedDbTest, SignatureComesFromTheCombinedThenTheLegacyDatabase) {
  EXPECT_EQ(zelt_get_current_db_sig(), 0);
  static db_root legacy{};
  // The value does not fit in 32 bits, so the legacy signature must pass through as 64 bits. The
  // object is static so that it still exists when TearDown clears the global copy after the test
  // body has ended.
  legacy.db_sig = -5000000000;
  InstallGlobalCopy(&legacy);
  EXPECT_EQ(zelt_get_current_db_sig(), -5000000000);
  // The combined signature has 32 bits and is widened with its sign. A stored -1 is returned as -1
  // and does not count as absent, so it still hides the legacy value.
  for (const int32_t sig : {-1, 0x7FFFFFFF, 12}) {
    WriteCombinedDatabase(FullDatabase(sig), dir_.File("sig.v2"));
    UsePaths(dir_.File("sig.v2"), dir_.File("missing"));
    ASSERT_EQ(zelt_pd_database_init(), 1);
    EXPECT_EQ(zelt_get_current_db_sig(), int64_t{sig});
  }
  zelt_pd_database_deinit();
  EXPECT_EQ(zelt_get_current_db_sig(), -5000000000);
}

// ---- confirmations --------------------------------------------------------------------------

TEST_F(CombinedDbTest, FindConfirmationTestsEveryPartOfTheEntry) {
  CombinedDatabase db = FullDatabase();
  db.confirmations.push_back(std::nullopt);  // identifier 101: none entry
  db.confirmations.push_back(Confirmation(72, "x"));  // 102, with an extra block
  db.confirmations.back()->match_limit = 1000;
  const CombinedImage good = BuildCombinedImage(db);
  // Identifiers count from confirm_base, so 100, 101 and 102 are cells 0, 1 and 2 of the table. In
  // an entry the link to the extra block is at byte 8 and the compiled pattern starts at byte 16.
  const uint64_t entry = good.confirmations[0];
  const uint64_t with_extra = good.confirmations[2];
  const uint64_t extra = Word(good, with_extra + 8);
  ASSERT_NE(extra, 0u);

  using Damage = std::function<void(CombinedImage &)>;
  struct Case {
    const char *what;
    uint32_t id;
    Damage damage;
    bool found;
  };
  const auto none = [](CombinedImage &) {};
  // Damage is applied to one entry only and the identifier is chosen to meet it. The flags for
  // study data and mark are refused because in PCRE both announce a pointer in the block, and an
  // address stored in a file means nothing in the process that maps it.
  const Case cases[] = {
      {"valid", 100, none, true},
      {"valid with extra", 102, none, true},
      {"below confirm_base", 99, none, false},
      {"none entry", 101, none, false},
      {"none table", 100, [](CombinedImage &i) { i.Put64(48, 0); }, false},
      {"table cell past the end", 100,
       [](CombinedImage &i) { i.Put64(48, i.bytes.size() - 4); }, false},
      {"far identifier", 0xFFFFFFFF, none, false},
      {"entry past the end", 100,
       [](CombinedImage &i) { i.Put64(i.confirm_table, i.bytes.size() - 40); }, false},
      {"pattern magic", 100, [&](CombinedImage &i) { i.bytes[entry + 16] ^= 1; }, false},
      {"pattern size past the end", 100,
       [&](CombinedImage &i) { i.Put32(entry + 16 + 4, 1u << 30); }, false},
      {"pattern tables address", 100,
       [&](CombinedImage &i) { i.Put64(entry + 16 + 48, 0x1000); }, false},
      {"pattern bytecode", 100, [&](CombinedImage &i) { i.bytes[entry + 16 + 64] = 200; }, false},
      {"extra with study data", 102,
       [&](CombinedImage &i) { i.Put64(extra, PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT); },
       false},
      {"extra with mark", 102, [&](CombinedImage &i) { i.Put64(extra, PCRE_EXTRA_MARK); }, false},
      {"extra past the end", 102,
       [&](CombinedImage &i) { i.Put64(with_extra + 8, i.bytes.size() - 8); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CombinedImage image = good;
    c.damage(image);
    image.Write(dir_.File("confirm.v2"));
    UsePaths(dir_.File("confirm.v2"), dir_.File("missing"));
    // Every one of these files loads: confirmations are not judged by the load but when
    // PdFindConfirmation asks for them.
    ASSERT_EQ(zelt_pd_database_init(), 1);
    const pd_confirm_entry *e = nullptr;
    const pcre *code = nullptr;
    const pcre_extra *x = nullptr;
    // A verdict kept from one case must not outlive the next load. Identifier 100 is found in the
    // first case and has to be refused later, when the file of the same name holds a changed
    // pattern.
    ASSERT_EQ(PdFindConfirmation(c.id, &e, &code, &x), c.found);
    // The verdict on the pattern is kept after the first time; it stands when asked again.
    ASSERT_EQ(PdFindConfirmation(c.id, &e, &code, &x), c.found);
    if (!c.found) continue;
    const uint32_t bit = e->bit;
    // The bits 71 and 72 come from the entries for 100 and 102, so they prove that the right cell
    // was read and not merely some valid one.
    EXPECT_EQ(bit, c.id == 100 ? 71u : 72u);
    EXPECT_EQ(x != nullptr, c.id == 102);
    int ovector[30];
    const char *subject = c.id == 100 ? "abbbc" : "x";
    // Runs the pattern from the mapping to show that a found entry is usable. PCRE returns a
    // positive count on a match, and the vector length of 30 is a multiple of 3, as pcre_exec
    // expects.
    EXPECT_GT(pcre_exec(code, x, subject, static_cast<int>(std::strlen(subject)), 0,
                        PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30),
              0);
  }
  zelt_pd_database_deinit();
  const pd_confirm_entry *e = nullptr;
  const pcre *code = nullptr;
  const pcre_extra *x = nullptr;
  // The identifier that was valid before must not be found once the mapping is released, as the
  // entry and the pattern lie inside it.
  EXPECT_FALSE(PdFindConfirmation(100, &e, &code, &x));
}

// ---- what the load assumes about the libraries ----------------------------------------------

// The load bounds a scanner image by its length and bytecode fields before the library reads
// it; check those fields where the library puts them, for images laid out at several offsets.
TEST(CombinedImageLayoutTest, ImageFieldsAreWhereTheLoadReadsThem) {
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  hs_database_t *db = nullptr;
  hs_compile_error_t *error = nullptr;
  ASSERT_EQ(hs_compile("ab+c", 0, HS_MODE_BLOCK, &platform, &db, &error), HS_SUCCESS);
  char *bytes = nullptr;
  size_t length = 0;
  ASSERT_EQ(hs_serialize_database(db, &bytes, &length), HS_SUCCESS);
  hs_free_database(db);
  size_t size = 0;
  ASSERT_EQ(hs_serialized_database_size(bytes, length, &size), HS_SUCCESS);
  // Leaves room for the largest shift and keeps the size a multiple of 64, as aligned_alloc
  // requires. A size of 1000 gives 1127 / 64 * 64 + 64 = 1152 bytes, enough for 48 + 1000.
  std::unique_ptr<char, decltype(&std::free)> buffer(
      static_cast<char *>(std::aligned_alloc(64, (size + 127) / 64 * 64 + 64)), &std::free);
  // The library chooses the bytecode offset from the address it writes to, so one layout alone
  // would not show that the field is read correctly. Each round writes over the image of the round
  // before.
  for (const size_t shift : {0, 16, 32, 48}) {
    SCOPED_TRACE(shift);
    char *image = buffer.get() + shift;
    ASSERT_EQ(hs_deserialize_database_at(bytes, length, reinterpret_cast<hs_database_t *>(image)),
              HS_SUCCESS);
    size_t reported = 0;
    ASSERT_EQ(hs_database_size(reinterpret_cast<hs_database_t *>(image), &reported), HS_SUCCESS);
    const uint32_t code_length = DecodeFixed32(image + kHsImageLengthOffset);
    const uint32_t bytecode = DecodeFixed32(image + kHsImageBytecodeOffset);
    // This equality lets the load compute the full extent of an image from its length field before
    // it hands the image to Hyperscan.
    EXPECT_EQ(reported, kHsImageHeaderSize + code_length);
    // The alignment holds for the address, not for the offset within the image. A mapping starts
    // on a page boundary, so an image keeps it only at a file offset with the same remainder
    // modulo 64 as the address it was laid out for.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image + bytecode) % 64, 0u);
    EXPECT_LE(bytecode + code_length, reported);
  }
  // Hyperscan allocates the serialized bytes with malloc unless another allocator is set, so
  // std::free is the matching call.
  std::free(bytes);

  // Offset 48 of a compiled pattern is its tables address: NULL for the default tables.
  const std::vector<unsigned char> plain = rules::CompilePcre("a");
  const unsigned char *tables = pcre_maketables();
  const std::vector<unsigned char> own = rules::CompilePcre("a", 0, tables);
  // The confirmation test writes an address into this field and expects a refusal. That works only
  // if ordinary patterns hold 0 here, and the second pattern shows that the field really is the
  // tables pointer.
  EXPECT_EQ(DecodeFixed64(plain.data() + 48), 0u);
  EXPECT_EQ(DecodeFixed64(own.data() + 48), reinterpret_cast<uintptr_t>(tables));
  pcre_free(const_cast<unsigned char *>(tables));
}

}  // namespace
}  // namespace zelt
