/*
 * Drives the file checks through their C entry points, against files, marks and databases built in
 * a temporary directory. The checks take much of their input from process-wide state (the current
 * script name, the parameter store, the settings, the loaded tables), so a test installs that
 * state first and asks its question afterwards. The base fixture resets the state on both sides of
 * a test, and a derived one adds a whitelist map that is handed over together with the script
 * name. Larger tests walk a table of cases and stream the row's inputs into the failure message.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rules/legacy_db_writer.h"
#include "rules/whitelist_writer.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "zelt/chain.h"
#include "zelt/filecheck.h"
#include "zelt/loader.h"
#include "zelt/params.h"
#include "zelt/paths.h"
#include "zelt/settings.h"
#include "zelt/whitelist.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using rules::LegacyDescription;
using rules::LegacyFpKey;
using rules::LegacyRule;
using testing::TempDir;

class FileChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibraryState(); }
  void TearDown() override {
    // Runs after tests that loaded no database too, so the call has to cope with nothing being
    // loaded.
    zelt_free_global_copy();
    ResetLibraryState();
  }

  // Replaces the parameter store, so values[i] becomes parameter i and a mode belongs at index 1.
  // A failing ASSERT leaves only this helper; the calling test goes on.
  static void SetParams(const std::vector<std::string> &values) {
    // Without emptying the store first, a second row's mode would land behind the first row's
    // values and index 1 would still give the old mode.
    zelt_free_func_params_new();
    for (const auto &v : values) ASSERT_EQ(zelt_add_func_param_new(v.data(), v.size()), 0);
  }

  // The temporary directory with links resolved, as realpath reports paths inside it.
  std::string RealDir() const {
    // With a NULL buffer realpath allocates the result itself, so it is copied into a string and
    // released here. On failure the result is an empty string, and free(NULL) does nothing.
    char *real = realpath(dir_.path().c_str(), nullptr);
    std::string out = real != nullptr ? real : "";
    free(real);
    return out;
  }

  TempDir dir_;
};

// ---- false positives of the global table ------------------------------------------------------

LegacyRule FpEntry(const std::string &regex) {
  LegacyRule entry;
  entry.value_class = "B";
  entry.flow_pattern.regex = regex;
  return entry;
}

// One entry sits under the script's key and one under the fallback key. Their patterns match
// different texts, so a result shows which key was consulted.
LegacyDescription FpDatabase() {
  LegacyDescription d;
  d.database.fp_table.keys = {
      LegacyFpKey{"***", {FpEntry("fallback_[0-9]+")}},
      LegacyFpKey{"/wp-admin/update.php", {FpEntry("[a-z0-9_]+\\.zip")}},
  };
  return d;
}

// Both texts would match an entry of FpDatabase, so the zeros come from the absent table and not
// from the patterns.
TEST_F(FileChecksTest, CheckFpWithoutLegacyDatabaseIsZero) {
  zelt_set_cur_php_fname("/var/www/wp-admin/update.php", nullptr, 1);
  EXPECT_EQ(zelt_check_fp("plugin.zip", 10, 0), 0);
  EXPECT_EQ(zelt_check_fp("fallback_1", 10, 1), 0);
}

struct FpCase {
  const char *script;
  const char *text;
  int length;
  int fallback;
  int expected;
};

TEST_F(FileChecksTest, CheckFpAsksTheGlobalTableWithItsArgumentsUnchanged) {
  // Has to be an ASSERT: without a table every call returns 0, and the rows expecting 0 would pass
  // for the wrong reason.
  ASSERT_EQ(testing::InstallAndLoadLegacy(FpDatabase(), dir_.File("db")), ZELT_COPY_LOADED);
  const FpCase cases[] = {
      {"/var/www/wp-admin/update.php", "plugin.zip", 10, 0, 1},
      {"/var/www/wp-admin/update.php", "plugin.tar", 10, 0, 0},
      // The length is passed on: the first three bytes alone are no archive name.
      {"/var/www/wp-admin/update.php", "plugin.zip", 3, 0, 0},
      // The script's own key holds a list, so the fallback key is not consulted.
      {"/var/www/wp-admin/update.php", "fallback_1", 10, 1, 0},
      {"/var/www/other.php", "fallback_12", 11, 1, 1},
      {"/var/www/other.php", "fallback_12", 11, 0, 0},
  };
  for (const FpCase &c : cases) {
    // The script name selects the key, so it is set again for each row before the question is
    // asked.
    zelt_set_cur_php_fname(c.script, nullptr, 1);
    EXPECT_EQ(zelt_check_fp(c.text, c.length, c.fallback), c.expected)
        << c.script << " " << c.text << " " << c.length << " " << c.fallback;
  }
}

// ---- inclusion pre-check ----------------------------------------------------------------------

// Puts a danger mark for path into the marks directory dir.
void Mark(const std::string &dir, const std::string &path) {
  // A SHA-256 digest written as 64 hex digits, plus the terminating NUL.
  char name[65] = {};
  zelt_make_sha256_ex(path.data(), path.size(), name);
  // The content stays empty because the file name alone carries the mark.
  rules::WriteFile(dir + "/" + name, "");
}

TEST_F(FileChecksTest, InclusionPrecheckNeedsAMarksDirectory) {
  const std::string marks = dir_.File("marks");
  fs::create_directory(marks);
  Mark(marks, "/var/www/site/shell.php");
  // The mark already exists at this point, so the 0 is due to the unset directory; setting it is
  // the only change before the second call.
  EXPECT_EQ(zelt_precheck_params_for_inclusion_rinit("/var/www/site/shell.php"), 0);
  zelt_set_malware_directory_config(marks.c_str());
  EXPECT_EQ(zelt_precheck_params_for_inclusion_rinit("/var/www/site/shell.php"), 1);
}

TEST_F(FileChecksTest, InclusionPrecheckReportsMarkedFilesExceptIndexPhp) {
  const std::string marks = dir_.File("marks");
  fs::create_directory(marks);
  // The two paths containing "index.php" are marked as well, so their expected 0 proves the
  // exclusion and not a missing mark.
  for (const char *p : {"/var/www/site/shell.php", "/var/www/site/index.php.bak",
                        "/var/www/index.php/x.php", "/var/www/site/Index.php"}) {
    Mark(marks, p);
  }
  zelt_set_malware_directory_config(marks.c_str());
  const struct {
    const char *path;
    int expected;
  } cases[] = {
      {"/var/www/site/shell.php", 1},
      {"/var/www/site/other.php", 0},
      {"/var/www/site/index.php.bak", 0},  // "index.php" occurs in the path
      {"/var/www/index.php/x.php", 0},
      {"/var/www/site/Index.php", 1},  // the search is case-sensitive
      // The path is normalised before it is hashed.
      {"/var/www/site/x/../shell.php", 1},
      {nullptr, 0},
  };
  for (const auto &c : cases) {
    // Streaming a NULL char pointer is undefined, hence the substitute text in the message.
    EXPECT_EQ(zelt_precheck_params_for_inclusion_rinit(c.path), c.expected)
        << (c.path != nullptr ? c.path : "NULL");
  }
}

// ---- whitelist question -----------------------------------------------------------------------

class FileWhitelistTest : public FileChecksTest {
 protected:
  // This override replaces the base version, so the base has to be called explicitly or the
  // library state would leak into the next test.
  void TearDown() override {
    zelt_free_rules_whitelist(&map_);
    FileChecksTest::TearDown();
  }
  void Load(const std::string &bytes) {
    const std::string path = dir_.File("rules_whitelist");
    rules::WriteWhitelistFile(path, bytes);
    zelt_read_whitelist_from_file(&map_, path.c_str());
  }
  void SetScript(const char *name) { zelt_set_cur_php_fname(name, &map_, 1); }

  // Zero-initialised, so TearDown gets a defined map even when a test fails before loading it.
  typed_map map_ = {};
};

TEST_F(FileWhitelistTest, ScriptAndGlobalListsWhitelistTheirIdentifiers) {
  Load(rules::WhitelistV4File({{"/var/www/a.php", {7, 120}}, {"", {99}}}));
  SetScript("/var/www/a.php");
  EXPECT_EQ(zelt_is_file_white_listed(7), 1);
  EXPECT_EQ(zelt_is_file_white_listed(120), 1);
  EXPECT_EQ(zelt_is_file_white_listed(99), 1);
  EXPECT_EQ(zelt_is_file_white_listed(8), 0);
  // Changing the script is enough to change the answer, with no reload: 7 is listed for a.php
  // alone, while 99 holds for both scripts.
  SetScript("/var/www/b.php");
  EXPECT_EQ(zelt_is_file_white_listed(7), 0);
  EXPECT_EQ(zelt_is_file_white_listed(99), 1);
}

// Identifier 7 belongs to b.php and must not show through the empty list of a.php. Identifier 0 is
// asked too, so that an empty list is not taken for one holding a zero.
TEST_F(FileWhitelistTest, Version4EmptyScriptListWithoutGlobalListWhitelistsNothing) {
  Load(rules::WhitelistV4File({{"/var/www/a.php", {}}, {"/var/www/b.php", {7}}}));
  SetScript("/var/www/a.php");
  EXPECT_EQ(zelt_is_file_white_listed(7), 0);
  EXPECT_EQ(zelt_is_file_white_listed(0), 0);
}

// ---- empty or missing files -------------------------------------------------------------------

TEST_F(FileChecksTest, NullFileSizeResolvesAgainstTheScriptDirectory) {
  const std::string site = RealDir() + "/site";
  fs::create_directories(site + "/sub");
  rules::WriteFile(site + "/data.txt", "data");
  rules::WriteFile(site + "/empty.txt", "");
  fs::create_symlink(site + "/data.txt", site + "/link.txt");
  // The link target is never created. stat follows links, so this name fails like a missing file,
  // while link.txt reports the four bytes of data.txt.
  fs::create_symlink(site + "/missing.txt", site + "/dangling.txt");
  // a.php itself does not exist; only the directory part of the name is used.
  zelt_set_cur_php_fname((site + "/a.php").c_str(), nullptr, 1);
  const struct {
    // nullopt stands for a NULL path, which a std::string cannot express.
    std::optional<std::string> path;
    int expected;
  } cases[] = {
      {"data.txt", 0},
      {"./sub/../data.txt", 0},
      {"empty.txt", 1},
      {"missing.txt", 1},
      {"link.txt", 0},
      {"dangling.txt", 1},
      {site + "/data.txt", 0},
      {site + "/empty.txt", 1},
      {"", 1},
      {std::nullopt, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zelt_check_null_file_size(c.path ? c.path->c_str() : nullptr), c.expected)
        << c.path.value_or("NULL");
  }
}

// A name that does not resolve against the script's directory is examined as given, so a
// relative one is then taken from the working directory; so is every relative name while the
// script name has no '/'.
TEST_F(FileChecksTest, NullFileSizeFallsBackToThePathAsGiven) {
  const std::string site = RealDir() + "/site";
  const std::string cwd = RealDir() + "/cwd";
  fs::create_directories(site);
  fs::create_directories(cwd);
  // Each file exists in one directory only, so the result tells which directory the name was taken
  // from.
  rules::WriteFile(cwd + "/only-here.txt", "data");
  rules::WriteFile(site + "/only-site.txt", "data");
  // The working directory belongs to the whole process and is restored at the end. The checks in
  // between are EXPECTs, since a failing ASSERT would return before the restore.
  const fs::path saved = fs::current_path();
  fs::current_path(cwd);
  zelt_set_cur_php_fname((site + "/a.php").c_str(), nullptr, 1);
  EXPECT_EQ(zelt_check_null_file_size("only-site.txt"), 0);
  EXPECT_EQ(zelt_check_null_file_size("only-here.txt"), 0);
  zelt_set_cur_php_fname("a.php", nullptr, 1);
  // The same name gave 0 above. Now there is no script directory to resolve against, the working
  // directory lacks the file, and stat fails.
  EXPECT_EQ(zelt_check_null_file_size("only-site.txt"), 1);
  EXPECT_EQ(zelt_check_null_file_size("only-here.txt"), 0);
  fs::current_path(saved);
}

// ---- read-only opens --------------------------------------------------------------------------

struct OpenReadCase {
  const char *function_name;
  std::vector<std::string> params;
  int recognizer;
  int chain_id;
  int expected;
};

// No file is opened, so /tmp/a.txt need not exist. The chain rows sit on both sides of the
// inclusive bounds: 80000 and 119999 pass, 79999 and 120000 do not. Function names are compared
// with case, mode letters without, so "FOPEN" fails where "R" passes. file_get_contents is
// accepted before the parameters are looked at, even with none stored.
TEST_F(FileChecksTest, OpenReadRecognisesReadOnlyOpensOfFileAccessVerdicts) {
  const std::string file = "/tmp/a.txt";
  const OpenReadCase cases[] = {
      {"fopen", {file, "r"}, RECOGNIZER_COMMON, 80000, 1},
      {"fopen", {file, "rb"}, RECOGNIZER_COMMON, 100000, 1},
      {"fopen", {file, "R"}, RECOGNIZER_COMMON, 119999, 1},
      {"fopen", {file, "Rt"}, RECOGNIZER_COMMON, 90000, 1},
      {"fopen", {file, "rw"}, RECOGNIZER_COMMON, 90000, 1},  // only a '+' second is refused
      {"fopen", {file, "r+"}, RECOGNIZER_COMMON, 90000, 0},
      {"fopen", {file, "w"}, RECOGNIZER_COMMON, 90000, 0},
      {"fopen", {file, "a"}, RECOGNIZER_COMMON, 90000, 0},
      {"fopen", {file, "rb+"}, RECOGNIZER_COMMON, 90000, 0},
      {"fopen", {file, ""}, RECOGNIZER_COMMON, 90000, 0},
      {"fopen", {file}, RECOGNIZER_COMMON, 90000, 0},
      {"fopen", {file, "r", "1"}, RECOGNIZER_COMMON, 90000, 1},
      {"file_get_contents", {}, RECOGNIZER_COMMON, 90000, 1},
      {"file_get_contents", {file, "w"}, RECOGNIZER_COMMON, 90000, 1},
      {"FOPEN", {file, "r"}, RECOGNIZER_COMMON, 90000, 0},
      {"fopen64", {file, "r"}, RECOGNIZER_COMMON, 90000, 0},
      {"readfile", {file}, RECOGNIZER_COMMON, 90000, 0},
      {"fopen", {file, "r"}, RECOGNIZER_INTERNAL, 90000, 0},
      {"file_get_contents", {file}, RECOGNIZER_INTERNAL, 90000, 0},
      {"fopen", {file, "r"}, RECOGNIZER_LOG, 90000, 0},
      {"fopen", {file, "r"}, RECOGNIZER_COMMON, 79999, 0},
      {"fopen", {file, "r"}, RECOGNIZER_COMMON, 120000, 0},
      {"file_get_contents", {file}, RECOGNIZER_COMMON, 120000, 0},
      {nullptr, {file, "r"}, RECOGNIZER_COMMON, 90000, 0},
  };
  for (const OpenReadCase &c : cases) {
    SetParams(c.params);
    EXPECT_EQ(zelt_check_open_read(c.function_name, nullptr, c.recognizer, c.chain_id),
              c.expected)
        << (c.function_name != nullptr ? c.function_name : "NULL") << " params "
        << c.params.size() << (c.params.size() > 1 ? " mode " + c.params[1] : "") << " rec "
        << c.recognizer << " chain " << c.chain_id;
  }
}

// The mode's recorded length decides, not its text: "r" recorded with length 2 is "r" and a
// NUL, which is not '+'.
TEST_F(FileChecksTest, OpenReadReadsTheRecordedModeLength) {
  zelt_free_func_params_new();
  ASSERT_EQ(zelt_add_func_param_new("/tmp/a.txt", 10), 0);
  ASSERT_EQ(zelt_add_func_param_new("r\0", 2), 0);
  EXPECT_EQ(zelt_check_open_read("fopen", nullptr, RECOGNIZER_COMMON, 90000), 1);
  zelt_free_func_params_new();
  ASSERT_EQ(zelt_add_func_param_new("/tmp/a.txt", 10), 0);
  // Three is refused by the length test before any byte is read, although the text still reads as
  // "r".
  ASSERT_EQ(zelt_add_func_param_new("r\0\0", 3), 0);
  EXPECT_EQ(zelt_check_open_read("fopen", nullptr, RECOGNIZER_COMMON, 90000), 0);
}

}  // namespace
}  // namespace zelt
