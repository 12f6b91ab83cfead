// zelt_last_load_error: what the last load says about why it failed, fell back or loaded
// degraded, for every way a load of either generation can end.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "database/combined_format.h"
#include "rules/combined_db_writer.h"
#include "rules/file_bytes.h"
#include "rules/legacy_arena_builder.h"
#include "rules/legacy_db_writer.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/call.h"
#include "zelt/combined.h"
#include "zelt/loader.h"
#include "zelt/settings.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using rules::CombinedDatabase;
using rules::CombinedImage;
using testing::TempDir;

// The smallest legacy set the cases need: rule 1000 is listed in db.rules and named by the one
// group, and func_dict has a single entry, for eval.
rules::LegacyDatabase Legacy() {
  rules::LegacyDatabase db;
  db.rules.push_back(testing::PrefixRule(1000, "e|"));
  db.groups.push_back({0, "general", 1, {1000}});
  db.func_dict.push_back({"eval", {'e', '+', 0}});
  return db;
}

// One function rule with a flow scanner and a filter.
CombinedDatabase CombinedSet() {
  CombinedDatabase db;
  db.scanners = {{"flow", {{"e\\|", 20, 0}}}};
  rules::CombinedFunctionRule eval = rules::MakeFunctionRule("eval", 'e', kPdFlagScanFlow);
  // The rule refers to its scanner by name, so the name must match an entry of db.scanners.
  // WithoutScannerList keeps this reference while dropping the list, and that makes its load
  // degraded rather than clean.
  eval.flow_scanner = "flow";
  // The filter's mask holds bit 20, the same number the scanner's pattern carries above.
  eval.filters.push_back(rules::MakeFilter(1, rules::CombinedBits({20})));
  db.function_rules.push_back(eval);
  return db;
}

// A mode rule at the end of the file whose filters list holds the function rule's filter and
// then runs past the end.
void UnterminatedFilters(CombinedImage &i) {
  // The first entry of the existing rule's filters list, an 8-byte file offset. Reusing a good
  // filter lets the check get past the first entry, so the refusal comes from the list's missing
  // end and not from the filter.
  const uint64_t filter = DecodeFixed64(i.bytes.data() + i.function_rules[0] + kPdFiltersOffset);
  // Taken before the append: the old size is the offset at which the new record starts. Appending
  // at the end leaves every offset already in the image valid.
  const uint64_t at = i.bytes.size();
  i.bytes.append(sizeof(pd_function_rule) + 8, '\0');
  i.Put64(at + kPdFiltersOffset, filter);
  i.Put64(offsetof(pd_header, mode_rule), at);
}

// What one case puts in the base directory. The setters return *this so that a case can be written
// as one chained expression; the chain starts from a temporary, which is copied into the case, or
// used by Install, before the expression ends.
struct Files {
  bool rules = false;                                  // ".rules"
  std::function<void(std::string &)> damage_rules;     // bytes of ".rules"
  // Takes effect only together with rules, since the mapped form is made from ".rules".
  bool mapped = false;                                 // ".rulesdump", a second newer
  std::function<void(std::string &)> damage_mapped;    // bytes of ".rulesdump"
  std::optional<CombinedDatabase> combined;            // ".rules.v2"
  // Works on the image and not on plain bytes, so that a damage can find records by their offsets,
  // as UnterminatedFilters does, or by name, as CorruptScanner does.
  std::function<void(CombinedImage &)> damage_combined;
  bool lock_file = true;

  using DamageBytes = std::function<void(std::string &)>;
  Files &Rules(DamageBytes damage = {}) {
    rules = true;
    damage_rules = std::move(damage);
    return *this;
  }
  Files &Mapped(DamageBytes damage = {}) {
    mapped = true;
    damage_mapped = std::move(damage);
    return *this;
  }
  Files &Combined(CombinedDatabase db, std::function<void(CombinedImage &)> damage = {}) {
    combined = std::move(db);
    damage_combined = std::move(damage);
    return *this;
  }
  Files &NoLockFile() {
    lock_file = false;
    return *this;
  }
};

// One way a load can end. result is what zelt_make_global_copy must return and error the exact
// report; a degraded or fallen-back load has ZELT_COPY_LOADED together with a text.
struct LoadErrorCase {
  const char *name;
  Files files;
  int result;
  const char *error;  // NULL: a clean load
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const LoadErrorCase &c, std::ostream *os) { *os << c.name; }

class LoadErrorTest : public ::testing::TestWithParam<LoadErrorCase> {
 protected:
  void SetUp() override {
    ResetLibraryState();
    // Points the loader at this test's own directory. A failed assertion here keeps the test body
    // from running.
    ASSERT_EQ(zelt_set_opts_base_dir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    zelt_free_global_copy();
    zelt_set_opts_base_dir(nullptr);
  }

  std::string Path(const std::string &relative) const { return dir_.path() + "/" + relative; }

  // Writes the files of a case, undamaged first and then damaged in place. The mapped form is
  // derived from ".rules" while that is still intact, so a damage to ".rules" comes last.
  void Install(const Files &f) {
    if (f.lock_file) rules::WriteFile(Path(".zelt-lock"), "");
    if (f.rules) {
      rules::WriteRulesDump(Legacy(), Path(".rules"));
      if (f.mapped) {
        testing::WriteQuietMappedDump(Path(".rules"), Path(".rulesdump"));
        Damage(".rulesdump", f.damage_mapped);
        // The times are set after the mapped form is damaged, because rewriting a file changes its
        // modification time. Fixed seconds, 1000 and 1001, make the order of the two files
        // independent of the clock.
        SetSeconds(".rules", 1000);
        SetSeconds(".rulesdump", 1001);
      }
      Damage(".rules", f.damage_rules);
    }
    if (f.combined) {
      CombinedImage image = rules::BuildCombinedImage(*f.combined);
      // Damaged in memory, before the only write of the file.
      if (f.damage_combined) f.damage_combined(image);
      image.Write(Path(rules::kCombinedSecondFile));
    }
  }

  void Damage(const std::string &relative, const std::function<void(std::string &)> &damage) {
    // An empty function means the file stays as written; calling it would throw
    // std::bad_function_call.
    if (!damage) return;
    std::string bytes = rules::ReadFile(Path(relative));
    damage(bytes);
    rules::WriteFile(Path(relative), bytes);
  }

  void SetSeconds(const std::string &relative, time_t seconds) {
    // Access time and modification time, in the order utimensat takes them.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(relative).c_str(), times, 0), 0);
  }

  TempDir dir_;
};

// Flips one bit of the tenth byte from the end, so the string must hold at least 10 bytes. The
// size stays the same and the cases expect the CRC check to notice.
void FlipNearTheEnd(std::string &bytes) { bytes[bytes.size() - 10] ^= 0x40; }
// Changes the first byte, which belongs to the tag word, so the refusal is about the tag and not
// the CRC.
void BadTag(std::string &bytes) { bytes[0] ^= 0x01; }

TEST_P(LoadErrorTest, SaysWhyTheLoadFailedFellBackOrLoadedDegraded) {
  const LoadErrorCase &c = GetParam();
  Install(c.files);
  // With no request the loader itself chooses among the installed files.
  EXPECT_EQ(zelt_make_global_copy(nullptr), c.result);
  if (c.error == nullptr) {
    // The streamed text is evaluated only when the expectation fails, and then the pointer is not
    // NULL.
    EXPECT_EQ(zelt_last_load_error(), nullptr) << zelt_last_load_error();
  } else {
    // Fatal, so that a missing report ends the test here instead of going on to the text
    // comparison.
    ASSERT_NE(zelt_last_load_error(), nullptr);
    EXPECT_STREQ(zelt_last_load_error(), c.error);
  }
  // Releasing the database leaves the report; the next clean load clears it.
  zelt_free_global_copy();
  EXPECT_EQ(zelt_last_load_error() == nullptr, c.error == nullptr);
  // Removes the directory itself with all the case left in it, so it has to be created again under
  // the same path, which is still the base directory. Without this a damaged ".rules.v2" could
  // colour the second load's report.
  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());
  Install(Files().Rules());
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  EXPECT_EQ(zelt_last_load_error(), nullptr);
}

CombinedDatabase WithoutScannerList() {
  CombinedDatabase db = CombinedSet();
  db.scanner_list_none = true;
  return db;
}

// The cases pass 1793, one above the 1792 that the expected message names, so the format check is
// the one that refuses the file.
CombinedDatabase WithFormat(uint64_t format) {
  CombinedDatabase db = CombinedSet();
  db.format = format;
  return db;
}

// Where both generations are present the text has two parts joined by a semicolon: why the
// combined file was refused, then what became of the legacy one. The last argument turns each name
// into part of the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Loads, LoadErrorTest,
    ::testing::Values(
        LoadErrorCase{"CleanLegacy", Files().Rules(), ZELT_COPY_LOADED, nullptr},
        LoadErrorCase{"CleanMappedLegacy", Files().Rules().Mapped(), ZELT_COPY_LOADED, nullptr},
        LoadErrorCase{"CleanCombined", Files().Combined(CombinedSet()), ZELT_COPY_LOADED,
                      nullptr},
        // A set that names no scanner loses nothing without one.
        LoadErrorCase{"CombinedThatNamesNoScanner",
                      Files().Combined(CombinedDatabase{}),
                      ZELT_COPY_LOADED,
                      nullptr},
        LoadErrorCase{"DamagedCombinedBesideAGoodLegacy",
                      Files().Rules().Combined(CombinedSet(), UnterminatedFilters),
                      ZELT_COPY_LOADED,
                      "combined database .rules.v2 refused (a function rule's filters list runs "
                      "past the end); legacy .rules loaded"},
        LoadErrorCase{"DamagedCombinedAlone",
                      Files().Combined(WithFormat(1793)),
                      ZELT_COPY_NOT_LOADED,
                      "combined database .rules.v2 refused (format other than 1792); no legacy "
                      ".rules"},
        LoadErrorCase{"DamagedCombinedBesideADamagedLegacy",
                      Files().Rules(FlipNearTheEnd).Combined(WithFormat(1793)),
                      ZELT_COPY_NOT_LOADED,
                      "combined database .rules.v2 refused (format other than 1792); legacy "
                      ".rules refused (the CRC of the data differs from the stored crc)"},
        LoadErrorCase{"CombinedWithAScannerTheLibraryRefuses",
                      Files().Rules().Combined(CombinedSet(),
                                               [](CombinedImage &i) { i.CorruptScanner("flow"); }),
                      ZELT_COPY_LOADED,
                      "combined database .rules.v2 loaded without scanners (the scanning library "
                      "refuses a scanner (checksum, platform or version)), so no scan can match"},
        LoadErrorCase{"CombinedWhoseRulesNameScannersItDoesNotList",
                      Files().Combined(WithoutScannerList()),
                      ZELT_COPY_LOADED,
                      "combined database .rules.v2 loaded without scanners (the scanner list is "
                      "none or empty), so no scan can match"},
        LoadErrorCase{"DamagedLegacy",
                      Files().Rules(FlipNearTheEnd),
                      ZELT_COPY_NOT_LOADED,
                      "legacy .rules refused (the CRC of the data differs from the stored crc)"},
        LoadErrorCase{"DamagedMappedFormBesideAGoodDump",
                      Files().Rules().Mapped(BadTag),
                      ZELT_COPY_LOADED,
                      "legacy .rulesdump refused (tag word other than 28); legacy .rules loaded"},
        LoadErrorCase{"DumpWithoutTheLockFile",
                      Files().Rules().NoLockFile(),
                      ZELT_COPY_NOT_LOADED,
                      "lock file .zelt-lock cannot be opened, so legacy .rules is not read"},
        LoadErrorCase{"NothingInstalled", Files(), ZELT_COPY_NOT_LOADED,
                      "no database: neither .rules.v2 nor .rules exists"}),
    [](const auto &info) { return std::string(info.param.name); });

// For a dump named in the request the report gives the whole path passed in, where the cases above
// give only the installed file's name.
TEST(LoadErrorExplicitDumpTest, NamesTheDumpThatWasRefused) {
  ResetLibraryState();
  TempDir dir;
  ASSERT_EQ(zelt_set_opts_base_dir(dir.path().c_str()), 0);
  // Present from the start, so that the lock cannot be the reason for the first refusal.
  rules::WriteFile(dir.path() + "/.zelt-lock", "");
  const std::string missing = dir.File("missing.rules");
  // The request holds a pointer into missing, which must therefore stay alive and unchanged until
  // the second load.
  copy_request request = {missing.c_str(), nullptr};
  EXPECT_EQ(zelt_make_global_copy(&request), ZELT_COPY_NOT_LOADED);
  // Building a std::string from NULL is undefined, so a missing report is compared as an empty
  // text and shows up as an ordinary failure.
  EXPECT_EQ(std::string(zelt_last_load_error() != nullptr ? zelt_last_load_error() : ""),
            "legacy " + missing + " refused (the file cannot be opened)");
  // The same request now finds a dump at its path, and the clean load clears the earlier report.
  rules::WriteRulesDump(Legacy(), missing);
  EXPECT_EQ(zelt_make_global_copy(&request), ZELT_COPY_LOADED);
  EXPECT_EQ(zelt_last_load_error(), nullptr);
  zelt_free_global_copy();
  zelt_set_opts_base_dir(nullptr);
}

}  // namespace
}  // namespace zelt
