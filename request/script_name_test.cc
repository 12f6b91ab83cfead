/*
 * Checks the in-place name correction by itself, then the setter that builds on it, which stores
 * the corrected name, its length and the caller's pointer and selects a whitelist through a map.
 * The script state is shared by the whole process, so the fixture resets it around each test.
 * Whitelists are compared by address, which shows exactly which array a call selected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "database/database_internal.h"
#include "database/whitelist_internal.h"
#include "request/settings_internal.h"
#include "testing/library_state.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/settings.h"

namespace zelt {
namespace {

TEST(ExtractCorrectPhpScriptNameTest, CutsSuffixOfRunningCode) {
  // The tail scan runs backwards from the colon: "/var/www/a(1).php(3) " stops at the 'p', so "(3)
  // " goes and "(1)" stays. In "/x/12 34" the run starts with '1' rather than '(', so nothing more
  // is cut.
  const struct {
    const char *reported;
    const char *corrected;
  } cases[] = {
      {"/var/www/a.php(12) : code", "/var/www/a.php"},
      {"/var/www/a(1).php(3) : code", "/var/www/a(1).php"},
      {"/var/www/a.php", "/var/www/a.php"},
      {"/var/www/a.php: x", "/var/www/a.php"},
      {"/x/12 34: y", "/x/12 34"},
      {"/var/www/a.php(12)", "/var/www/a.php(12)"},  // no ':', kept whole
      {"/x/a.php : y", "/x/a.php "},                  // the run holds no '(' after the name
      {"/x/a.php(: y", "/x/a.php"},
      {"(12) : x", "(12) "},  // made only of tail characters
      {": x", ""},
      {"", ""},
      {"/a:b:c", "/a"},
  };
  for (const auto &c : cases) {
    // The correction writes NULs into its argument, so each literal is copied into writable memory
    // first.
    char buffer[64];
    std::strcpy(buffer, c.reported);
    zelt_extract_correct_php_script_name(buffer);
    EXPECT_STREQ(buffer, c.corrected) << c.reported;
  }
  zelt_extract_correct_php_script_name(nullptr);
}

class CurPhpFnameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    ClearGlobalCopy();
    Put(&map_, "/var/www/a.php", kListA);
  }
  void TearDown() override {
    // The global copy may still refer to root_, so it is dropped before the maps are freed.
    ResetLibraryState();
    ClearGlobalCopy();
    map_deinit_(&map_.head);
    map_deinit_(&root_.rules_whitelist.head);
  }

  static void Put(typed_map *map, const char *name, const unsigned char *list) {
    // The map's value is the pointer itself, hence the address of list. A failed ASSERT here
    // leaves only this helper, and the calling test runs on.
    ASSERT_EQ(typed_map_set(map, name, &list), 0);
  }

  static constexpr unsigned char kListA[4] = {1, 2, 3, 4};
  static constexpr unsigned char kListB[4] = {5, 6, 7, 8};
  typed_map map_{};
  db_root root_{};
};

TEST_F(CurPhpFnameTest, CorrectsTheNameAndSelectsItsWhitelist) {
  // The cut at the first ':' comes before the tail scan, so the parentheses of "eval()" play no
  // part; "(12) " is then removed and 14 characters remain.
  const char *name = "/var/www/a.php(12) : eval()'d code";
  zelt_set_cur_php_fname(name, &map_, 0);
  EXPECT_STREQ(zelt_get_cur_php_fname(), "/var/www/a.php");
  EXPECT_EQ(CurrentScript().cur_php_fname_len, std::strlen("/var/www/a.php"));
  EXPECT_EQ(CurrentScript().cur_php_fname_src, name);
  EXPECT_EQ(Whitelist().cur_script_whitelist, kListA);

  // A name without an entry must deselect the previous list, not leave kListA in force.
  zelt_set_cur_php_fname("/var/www/other.php", &map_, 0);
  EXPECT_STREQ(zelt_get_cur_php_fname(), "/var/www/other.php");
  EXPECT_EQ(Whitelist().cur_script_whitelist, nullptr);
}

TEST_F(CurPhpFnameTest, SameNameWithoutForceChangesNothing) {
  const std::string first = "/var/www/a.php";
  const std::string again = first;  // equal text, another pointer
  zelt_set_cur_php_fname(first.c_str(), &map_, 0);
  ASSERT_EQ(Whitelist().cur_script_whitelist, kListA);
  // Whether the lookup is made again shows in the map and in the selected list.
  Put(&map_, "/var/www/a.php", kListB);
  // Cleared by hand so that a non-null value afterwards proves a new lookup.
  map_.lookup_result = nullptr;

  zelt_set_cur_php_fname(again.c_str(), &map_, 0);
  EXPECT_EQ(CurrentScript().cur_php_fname_src, first.c_str());
  EXPECT_EQ(Whitelist().cur_script_whitelist, kListA);
  EXPECT_EQ(map_.lookup_result, nullptr);

  zelt_set_cur_php_fname(again.c_str(), &map_, 1);
  EXPECT_EQ(CurrentScript().cur_php_fname_src, again.c_str());
  EXPECT_EQ(Whitelist().cur_script_whitelist, kListB);
  EXPECT_NE(map_.lookup_result, nullptr);
}

TEST_F(CurPhpFnameTest, NameShortenedByCorrectionIsStoredOnEveryCall) {
  // The early return compares the stored, corrected name with the raw argument. "/var/www/a.php"
  // differs from "/var/www/a.php(3) : code", so even an equal unforced call stores the new
  // pointer.
  const std::string first = "/var/www/a.php(3) : code";
  const std::string again = first;
  zelt_set_cur_php_fname(first.c_str(), &map_, 0);
  zelt_set_cur_php_fname(again.c_str(), &map_, 0);
  EXPECT_EQ(CurrentScript().cur_php_fname_src, again.c_str());
  EXPECT_STREQ(zelt_get_cur_php_fname(), "/var/www/a.php");
}

TEST_F(CurPhpFnameTest, PseudoNameClearsOnlyWhenForced) {
  const char *name = "/var/www/a.php";
  zelt_set_cur_php_fname(name, &map_, 0);
  zelt_set_cur_php_fname("[internal]", &map_, 0);
  EXPECT_STREQ(zelt_get_cur_php_fname(), name);
  EXPECT_EQ(CurrentScript().cur_php_fname_src, name);
  EXPECT_EQ(Whitelist().cur_script_whitelist, kListA);

  zelt_set_cur_php_fname("[internal]", &map_, 1);
  EXPECT_STREQ(zelt_get_cur_php_fname(), "");
  EXPECT_EQ(CurrentScript().cur_php_fname_len, 0u);
  EXPECT_EQ(CurrentScript().cur_php_fname_src, nullptr);
  EXPECT_EQ(Whitelist().cur_script_whitelist, nullptr);
}

TEST_F(CurPhpFnameTest, NullNameClearsEverything) {
  zelt_set_cur_php_fname("/var/www/a.php", &map_, 0);
  zelt_set_cur_php_fname(nullptr, &map_, 0);
  EXPECT_STREQ(zelt_get_cur_php_fname(), "");
  EXPECT_EQ(CurrentScript().cur_php_fname_len, 0u);
  EXPECT_EQ(CurrentScript().cur_php_fname_src, nullptr);
  EXPECT_EQ(Whitelist().cur_script_whitelist, nullptr);
}

// Freeing resets the name fields directly instead of going through ClearScript, so the selected
// list outlives the name.
TEST_F(CurPhpFnameTest, FreeDropsTheNameButKeepsTheWhitelist) {
  zelt_set_cur_php_fname("/var/www/a.php", &map_, 0);
  zelt_free_cur_php_fname();
  EXPECT_STREQ(zelt_get_cur_php_fname(), "");
  EXPECT_EQ(CurrentScript().cur_php_fname_len, 0u);
  EXPECT_EQ(CurrentScript().cur_php_fname_src, nullptr);
  EXPECT_EQ(Whitelist().cur_script_whitelist, kListA);
}

TEST_F(CurPhpFnameTest, WithoutMapUsesTheLoadedDatabase) {
  Put(&root_.rules_whitelist, "/var/www/a.php", kListB);
  zelt_set_cur_php_fname("/var/www/a.php", nullptr, 1);
  EXPECT_EQ(Whitelist().cur_script_whitelist, nullptr);  // nothing loaded

  InstallGlobalCopy(&root_);
  // Force is needed here: the name is already stored from the call above, and an unforced call
  // would return before the lookup.
  zelt_set_cur_php_fname("/var/www/a.php", nullptr, 1);
  EXPECT_EQ(Whitelist().cur_script_whitelist, kListB);
  EXPECT_NE(root_.rules_whitelist.lookup_result, nullptr);
}

TEST_F(CurPhpFnameTest, OverlongNameIsCutToFit) {
  // The lengths straddle the limit of 4095 characters plus NUL: 4094 and 4095 are kept whole,
  // while 4096 loses one character and 5000 loses 905.
  for (size_t length : {4094u, 4095u, 4096u, 5000u}) {
    const std::string name = "/" + std::string(length - 1, 'n');
    zelt_set_cur_php_fname(name.c_str(), &map_, 1);
    const size_t kept = length < 4095 ? length : 4095;
    EXPECT_EQ(CurrentScript().cur_php_fname_len, kept) << length;
    EXPECT_EQ(std::string(zelt_get_cur_php_fname()), name.substr(0, kept)) << length;
  }
}

}  // namespace
}  // namespace zelt
