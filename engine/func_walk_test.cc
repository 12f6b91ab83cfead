#include "zelt/walk.h"

#include <gtest/gtest.h>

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
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/combined_check.h"
#include "zelt/containers.h"
#include "zelt/database.h"

namespace zelt {
namespace {

using rules::CombinedDatabase;
using rules::CombinedFunctionRule;
using rules::CombinedImage;
using rules::LegacyDescription;
using rules::LegacyFuncInfo;
using rules::MakeFunctionRule;
using testing::TempDir;

// One callback call, with the func_info and the record as addresses.
struct Reported {
  // Empty when the callback got a NULL name, which keeps that apart from an empty string. The text
  // is copied, while info and rule stay addresses, so equality asks for pointers into the loaded
  // database itself.
  std::optional<std::string> name;
  const void *info;
  int in_dict;
  int in_extra;
  const void *rule;

  bool operator==(const Reported &) const = default;
};

std::vector<Reported> reported;

int Record(const char *name, const func_info *info, int in_dict, int in_extra,
           const ::pd_function_rule *rule) {
  reported.push_back({name == nullptr ? std::nullopt : std::optional<std::string>(name), info,
                      in_dict, in_extra, rule});
  return 7;  // ignored
}

std::ostream &operator<<(std::ostream &os, const Reported &r) {
  return os << "{" << r.name.value_or("(null)") << ", " << r.info << ", " << r.in_dict << ", "
            << r.in_extra << ", " << r.rule << "}";
}

// The keys of a map in its walk order.
std::vector<std::string> WalkOrder(const typed_map *map) {
  // A map is walked by buckets, not in the order its entries were written, so expected lists are
  // built from the same cursor functions the code uses.
  std::vector<std::string> keys;
  map_cursor cursor = map_iter_();
  while (const char *key = map_next_(&map->head, &cursor)) keys.emplace_back(key);
  return keys;
}

class FuncWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    reported.clear();
    base_ = dir_.File("base");
    std::filesystem::create_directories(base_);
  }
  void TearDown() override {
    // The library goes back to its empty state before the arena is freed, because the root and the
    // map views point into that arena. With no legacy load, arena_ is NULL and free does nothing.
    ResetLibraryState();
    std::free(arena_);
    reported.clear();
  }

  void LoadCombined(const CombinedDatabase &db) {
    image_ = rules::BuildCombinedImage(db);
    ASSERT_EQ(testing::InstallCombinedDatabase(image_, base_), 1);
  }
  const void *At(uint64_t offset) const { return PdAt(offset); }

  void LoadLegacy(const LegacyDescription &d) {
    // A test may load several times: the global root lets go of the old arena before it is freed,
    // and arena_ then takes the new one, so TearDown frees just the last.
    ClearGlobalCopy();
    std::free(arena_);
    arena_ = testing::LoadLegacyDatabase(d, base_);
  }

  // What printer writes to standard output.
  static std::string Printed(void (*printer)()) {
    ::testing::internal::CaptureStdout();
    printer();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  std::string base_;
  CombinedImage image_;
  void *arena_ = nullptr;
};

// ---- combined database ----------------------------------------------------------------------

TEST_F(FuncWalkTest, CombinedWalkReportsTheModeRuleThenTheFunctionRules) {
  CombinedDatabase db;
  db.mode_rule = MakeFunctionRule("fopen", 'f', 0x1000);
  db.rinit_rule = MakeFunctionRule("rinit", 'r', 0x1);
  // A letter above 0x7F is a negative int8_t: still a letter, so in the dictionary.
  db.function_rules = {MakeFunctionRule("eval", 'e', 0x4), MakeFunctionRule("hidden", 0, 0x1),
                       MakeFunctionRule(nullptr, 'x', 0x3),
                       MakeFunctionRule("high", static_cast<int8_t>(0xE9), 0x0)};
  LoadCombined(db);
  EXPECT_EQ(zelt_pd_database_func_foreach(Record), 1);
  const std::vector<Reported> expected = {
      {"fopen", nullptr, 1, 0, At(image_.mode_rule)},
      {"eval", nullptr, 1, 0, At(image_.function_rules[0])},
      {"hidden", nullptr, 0, 1, At(image_.function_rules[1])},
      {std::nullopt, nullptr, 1, 1, At(image_.function_rules[2])},
      {"high", nullptr, 1, 0, At(image_.function_rules[3])},
  };
  EXPECT_EQ(reported, expected);

  // zelt_func_foreach walks the same and answers 1.
  reported.clear();
  EXPECT_EQ(zelt_func_foreach(Record), 1);
  EXPECT_EQ(reported, expected);
  // The records handed out are those the check and the info take.
  char info[3];
  zelt_pd_database_make_info(static_cast<const ::pd_function_rule *>(expected[2].rule), info);
  EXPECT_EQ(std::string(info, 3), std::string("\0d@", 3));
}

// An empty combined database walks nothing, and the legacy dictionaries are not walked.
TEST_F(FuncWalkTest, EmptyCombinedDatabaseReportsNothing) {
  LegacyDescription d;
  d.database.func_dict = {{"eval", LegacyFuncInfo{'e', 0, 0}}};
  LoadLegacy(d);
  CombinedDatabase db;
  LoadCombined(db);
  EXPECT_EQ(zelt_func_foreach(Record), 1);
  EXPECT_EQ(zelt_pd_database_func_foreach(Record), 1);
  EXPECT_TRUE(reported.empty());
}

TEST_F(FuncWalkTest, CombinedWalkWithoutCombinedDatabaseAnswersZero) {
  EXPECT_EQ(zelt_pd_database_func_foreach(Record), 0);
  // 0 is also the answer after a legacy walk, so the return value tells whether a combined
  // database was walked, not whether a name was reported.
  EXPECT_EQ(zelt_func_foreach(Record), 0);
  EXPECT_TRUE(reported.empty());
}

// ---- legacy database ------------------------------------------------------------------------

TEST_F(FuncWalkTest, LegacyWalkReportsEveryNameOnce) {
  LegacyDescription d;
  d.database.func_dict = {{"eval", LegacyFuncInfo{'e', 0, 0}},
                          {"system", LegacyFuncInfo{'s', 0, 0}},
                          {"both", LegacyFuncInfo{'b', 0, 0}}};
  // The name both sits in the two dictionaries: the first pass reports it with in_extra 1, and the
  // second passes over it because func_dict has it.
  d.database.func_dict_extra = {"extra_only", "both", "also_extra"};
  LoadLegacy(d);
  std::vector<Reported> expected;
  for (const std::string &key : WalkOrder(func_dict_view)) {
    expected.push_back({key, map_get_(&func_dict_view->head, key.c_str()), 1, key == "both" ? 1 : 0,
                        nullptr});
  }
  for (const std::string &key : WalkOrder(func_dict_extra_view)) {
    if (key != "both") expected.push_back({key, nullptr, 0, 1, nullptr});
  }
  // Three func_dict names and two that are extra alone; the count keeps an empty walk order from
  // making the comparison pass with nothing in it.
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(zelt_func_foreach(Record), 0);
  EXPECT_EQ(reported, expected);
  // The info handed out is the func_info bytes of the entry.
  for (const Reported &r : reported) {
    if (r.info != nullptr) {
      EXPECT_EQ(static_cast<const func_info *>(r.info)->call_code, r.name->front()) << *r.name;
    }
  }
  // The lookups leave their results in the maps: the last one looked the last extra key up in
  // func_dict.
  const std::string last = WalkOrder(func_dict_extra_view).back();
  const void *found = func_dict_view->lookup_result;  // a packed field: copied, not bound
  // The second pass looks up the name both as well, so the value is an entry if that key comes
  // last and NULL otherwise. The untyped map_get_ takes just the map's head, so it can confirm the
  // result without recording one.
  EXPECT_EQ(found, map_get_(&func_dict_view->head, last.c_str()));
}

TEST_F(FuncWalkTest, NoLegacyDictionariesReportNothing) {
  LegacyDescription d;
  LoadLegacy(d);  // a root with empty dictionaries
  EXPECT_EQ(zelt_func_foreach(Record), 0);
  EXPECT_TRUE(reported.empty());
  ClearGlobalCopy();
  EXPECT_EQ(zelt_func_foreach(Record), 0);
  EXPECT_TRUE(reported.empty());
}

TEST_F(FuncWalkTest, EvalInFuncList) {
  // Without a func_dict the answer is 1, the same as for a dictionary that holds eval, so 1 does
  // not prove that a database is loaded.
  EXPECT_EQ(zelt_is_eval_in_func_list(), 1);  // nothing loaded
  LoadCombined(CombinedDatabase{});
  EXPECT_EQ(zelt_is_eval_in_func_list(), 1);  // the combined database has no func_dict

  LegacyDescription d;
  d.database.func_dict = {{"system", LegacyFuncInfo{'s', 0, 0}}};
  d.database.func_dict_extra = {"eval"};
  LoadLegacy(d);
  EXPECT_EQ(zelt_is_eval_in_func_list(), 0);
  d.database.func_dict.push_back({"eval", LegacyFuncInfo{'e', 0, 0}});
  LoadLegacy(d);
  EXPECT_EQ(zelt_is_eval_in_func_list(), 1);
  const void *found = func_dict_view->lookup_result;  // a packed field: copied, not bound
  EXPECT_EQ(found, map_get_(&func_dict_view->head, "eval"));
}

// ---- accessors ------------------------------------------------------------------------------

TEST_F(FuncWalkTest, ResultActionIsZeroOnlyForTheInternalRecognizer) {
  struct Case {
    int32_t recognizer;
    int action;
    int expected;
  };
  const Case cases[] = {{RECOGNIZER_COMMON, 7, 7}, {RECOGNIZER_INTERNAL, 7, 0},
                        {RECOGNIZER_LOG, -2, -2},  {0, 3, 3},
                        {RECOGNIZER_INTERNAL, 0, 0}};
  for (const Case &c : cases) {
    chain_result r{};
    r.recognizer = c.recognizer;
    EXPECT_EQ(zelt_result_action(&r, c.action), c.expected) << c.recognizer << " " << c.action;
  }
}

TEST_F(FuncWalkTest, GlobalDataIsTheGlobalCopyRoot) {
  EXPECT_EQ(zelt_get_global_data(), nullptr);
  global_copy_root = &empty_root;
  EXPECT_EQ(zelt_get_global_data(), &empty_root);
  LoadLegacy(LegacyDescription{});
  EXPECT_NE(zelt_get_global_data(), nullptr);
  EXPECT_EQ(zelt_get_global_data(), global_copy_root);
}

// The low 16 bits are 1, a fills bits 16 to 23 and the low byte of b fills bits 24 to 31. For 0x12
// and 0x345, b is cut to 0x45, giving 0x45000000 + 0x120000 + 1 = 0x45120001; for the same reason
// 0x100 adds nothing and -1 adds 0xFF.
TEST_F(FuncWalkTest, MakeAnyopOldPacksItsBytes) {
  struct Case {
    unsigned char a;
    int b;
    uint32_t packed;
  };
  const Case cases[] = {
      {0x12, 0x345, 0x45120001u}, {0, 0, 0x00000001u},     {0xFF, -1, 0xFFFF0001u},
      {0x80, 0x7F, 0x7F800001u},  {1, 0x100, 0x00010001u},
  };
  for (const Case &c : cases) EXPECT_EQ(zelt_make_anyop_old(c.a, c.b), c.packed) << c.b;
}

// ---- printers -------------------------------------------------------------------------------

TEST_F(FuncWalkTest, PrintersPrintNothingWithoutDictionaries) {
  for (void (*printer)() : {zelt_print_func_dict_letter, zelt_print_func_dict,
                            zelt_print_groups_dict}) {
    EXPECT_EQ(Printed(printer), "");
  }
  global_copy_root = &empty_root;
  for (void (*printer)() : {zelt_print_func_dict_letter, zelt_print_func_dict,
                            zelt_print_groups_dict}) {
    EXPECT_EQ(Printed(printer), "");
  }
}

class FuncDictPrintTest : public FuncWalkTest {
 protected:
  // Three functions share the letter f; e and s have letter_map entries, and so does f when
  // f_name is given.
  void Load(std::optional<std::string> f_name) {
    LegacyDescription d;
    d.database.func_dict = {{"fopen", LegacyFuncInfo{'f', 0, 0}},
                            {"file", LegacyFuncInfo{'f', 0, 0}},
                            {"fwrite", LegacyFuncInfo{'f', 0, 0}},
                            {"eval", LegacyFuncInfo{'e', 0, 0}},
                            {"system", LegacyFuncInfo{'s', 0, 0}}};
    // eval is in func_dict, but shell_exec and exec are not, and x is no function's letter. The
    // letter printer therefore adds lines for s and x, while the dictionary printer shows
    // shell_exec for s and leaves x out.
    d.database.letter_map = {{"e", "eval"}, {"s", "shell_exec"}, {"x", "exec"}};
    if (f_name) d.database.letter_map.push_back({"f", *f_name});
    LoadLegacy(d);
  }

  static char Letter(const std::string &key) {
    // key must be in func_dict, since the lookup's result is dereferenced directly.
    return static_cast<const func_info *>(map_get_(&func_dict_view->head, key.c_str()))->call_code;
  }
  static const char *LetterMapName(const std::string &letter) {
    return static_cast<const char *>(map_get_(&global_copy_root->letter_map.head, letter.c_str()));
  }
};

TEST_F(FuncDictPrintTest, LetterPrinterListsKeysThenLetterMapNamesNotInTheDictionary) {
  Load(std::nullopt);
  std::string expected;
  for (const std::string &key : WalkOrder(func_dict_view)) {
    expected += std::string(1, Letter(key)) + "\t" + key + "\n";
  }
  for (const std::string &letter : WalkOrder(&global_copy_root->letter_map)) {
    const std::string name = LetterMapName(letter);
    if (name != "eval") expected += letter + "\t" + name + "\n";
  }
  const std::string printed = Printed(zelt_print_func_dict_letter);
  EXPECT_EQ(printed, expected);
  EXPECT_NE(printed.find("s\tshell_exec\n"), std::string::npos);
  EXPECT_NE(printed.find("x\texec\n"), std::string::npos);
  EXPECT_EQ(printed.find("e\teval\n"), printed.rfind("e\teval\n"));  // once, from func_dict
}

TEST_F(FuncDictPrintTest, DictPrinterPrintsOneLinePerLetter) {
  // With no entry for f the line shows whichever of fopen, file and fwrite the walk meets first;
  // with one it shows file_put, though that is not in func_dict.
  const std::optional<std::string> f_names[] = {std::nullopt, "file_put"};
  for (const std::optional<std::string> &f_name : f_names) {
    SCOPED_TRACE(f_name.value_or("no entry for f"));
    Load(f_name);
    std::string expected;
    std::string seen;
    for (const std::string &key : WalkOrder(func_dict_view)) {
      const char letter = Letter(key);
      if (seen.find(letter) != std::string::npos) continue;
      seen += letter;
      const char *mapped = LetterMapName(std::string(1, letter));
      expected += std::string(1, letter) + "\t" + (mapped != nullptr ? mapped : key) + "\n";
    }
    EXPECT_EQ(seen.size(), 3u);
    const std::string printed = Printed(zelt_print_func_dict);
    EXPECT_EQ(printed, expected);
    EXPECT_NE(printed.find("s\tshell_exec\n"), std::string::npos);
    if (f_name) {
      EXPECT_NE(printed.find("f\tfile_put\n"), std::string::npos);
    }
  }
}

TEST_F(FuncWalkTest, GroupsPrinterListsTheDefaultGroups) {
  LegacyDescription d;
  // The third field decides: 0 leaves three out, and 1 and 2 both let a group through. The id is
  // printed as a signed int, so 0xFFFFFFFE comes out as -2, and a missing name as (null).
  d.database.groups = {{3, "three", 0, {}},
                       {4, "four", 1, {}},
                       {0xFFFFFFFEu, "minus two", 2, {}},
                       {6, std::nullopt, 1, {}}};
  LoadLegacy(d);
  EXPECT_EQ(Printed(zelt_print_groups_dict), "4\tfour\n-2\tminus two\n6\t(null)\n");
}

}  // namespace
}  // namespace zelt
