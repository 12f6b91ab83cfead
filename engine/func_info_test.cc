/*
 * Exercises the hooked-function lookup, the decoding of the flags byte and the parameter check
 * against a small legacy database installed under a temporary directory. A test that needs the
 * database calls Load first and then records parameters with SetParams. A detection shows as the
 * first info byte turned to upper case, and a marked pattern also as the logger's rce mode. The
 * map's lookup_result serves as a probe for whether a lookup took place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "database/database_internal.h"
#include "rules/legacy_db_writer.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "zelt/chain.h"
#include "zelt/database.h"
#include "zelt/funcinfo.h"
#include "zelt/loader.h"
#include "zelt/params.h"

namespace zelt {
namespace {

using rules::LegacyDescription;
using rules::LegacyFuncInfo;
using rules::LegacyParamPattern;
using rules::LegacyPattern;
using testing::TempDir;

LegacyParamPattern Pattern(const std::string &regex, int rce_mark = 0,
                           std::optional<int32_t> count = std::nullopt) {
  LegacyParamPattern p;
  p.pattern.regex = regex;
  p.pattern.count = count;
  p.rce_mark = rce_mark;
  return p;
}

// Patterns in list order: plain, disabled by its count, marked, plain, a plain one that also
// matches what the marked one before it matches, and a marked one that matches what the plain
// one before it matches.
LegacyDescription FuncDatabase() {
  LegacyDescription d;
  // The number in an entry comes back as a character: 4 is expected as '4' in the third info byte,
  // which zelt_get_params_flags turns back into 4.
  d.database.func_dict = {
      {"eval", LegacyFuncInfo{'e', '+', 4}},
      {"system", LegacyFuncInfo{'s', '+', 6}},
      {"curl_exec", LegacyFuncInfo{'c', ' ', 2}},
      {"mail", LegacyFuncInfo{'m', ' ', 0}},
  };
  // The disabled entry carries a mark of 1, so trying it by mistake would show in the letter and
  // in the rce mode alike.
  d.database.param_patterns = {
      Pattern("data:"),
      Pattern("disabled", 1, 0),
      Pattern("(?:base64_decode|gzinflate)\\s*\\(", 1),
      Pattern("q"),
      Pattern("[a-z_]+\\(", 0),
      Pattern("abc", 1),
  };
  // a.bc is four bytes long, one below the shortest value the domain step takes, so the bare name
  // is skipped while a.bc/ is looked up and found.
  d.database.domain_map = {"evil.example", "a.bc"};
  return d;
}

class FuncInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetLibraryState(); }
  void TearDown() override {
    zelt_free_global_copy();
    ResetLibraryState();
  }
  void Load() {
    ASSERT_EQ(testing::InstallAndLoadLegacy(FuncDatabase(), dir_.File("db")), ZELT_COPY_LOADED);
  }
  // The earlier list is dropped first, so the cases of a table do not pile up parameters.
  static void SetParams(const std::vector<std::string> &values) {
    zelt_free_func_params_new();
    for (const auto &v : values) ASSERT_EQ(zelt_add_func_param_new(v.data(), v.size()), 0);
  }

  TempDir dir_;
};

// The map's lookup_result, read by value: the map record is packed.
const void *LookupResult(const typed_map *map) {
  // gtest's EXPECT macros bind their operands to references, which a packed field cannot give, so
  // callers get a copy of the pointer.
  const void *result = map->lookup_result;
  return result;
}

// ---- function info ----------------------------------------------------------------------------

TEST_F(FuncInfoTest, HookedFunctionCopiesItsThreeInfoBytes) {
  Load();
  const struct {
    const char *name;
    const char *info;
  } cases[] = {{"eval", "e+4"}, {"system", "s+6"}, {"curl_exec", "c 2"}, {"mail", "m 0"}};
  for (const auto &c : cases) {
    char out[4] = {'x', 'x', 'x', '!'};
    // Two char pointers are compared by address here, so this asks for the caller's own buffer
    // back. The bytes carry no terminating NUL, hence the explicit length of 3 below.
    EXPECT_EQ(zelt_is_function_hooked(c.name, out), out) << c.name;
    EXPECT_EQ(std::string(out, 3), c.info) << c.name;
    EXPECT_EQ(out[3], '!') << c.name << ": only three bytes are written";
  }
}

TEST_F(FuncInfoTest, UnhookedFunctionGivesNullAndLeavesTheBufferAlone) {
  Load();
  for (const char *name : {"EVAL", "eval2", "", "ev"}) {
    char out[3] = {'x', 'y', 'z'};
    EXPECT_EQ(zelt_is_function_hooked(name, out), nullptr) << name;
    EXPECT_EQ(std::string(out, 3), "xyz") << name;
  }
  char out[3] = {};
  EXPECT_EQ(zelt_is_function_hooked(nullptr, out), nullptr);
}

TEST_F(FuncInfoTest, NothingIsHookedWithoutALegacyDatabase) {
  char out[3] = {'x', 'y', 'z'};
  EXPECT_EQ(zelt_is_function_hooked("eval", out), nullptr);
  EXPECT_EQ(std::string(out, 3), "xyz");
}

TEST_F(FuncInfoTest, LookupResultIsLeftInTheDictionary) {
  Load();
  char out[3];
  ASSERT_NE(zelt_is_function_hooked("system", out), nullptr);
  EXPECT_NE(LookupResult(func_dict_view), nullptr);
  // A miss overwrites the earlier result with NULL instead of keeping it.
  EXPECT_EQ(zelt_is_function_hooked("nope", out), nullptr);
  EXPECT_EQ(LookupResult(func_dict_view), nullptr);
}

// The third byte is read as signed char whatever the platform's char is: 0xB0 is -80, and -80 - 48
// gives -128. Nothing is clamped, so '/' (47) gives -1 and '0' + 16 gives 16.
TEST(FuncInfoFlagsTest, FlagsAreTheThirdByteAsSignedMinusZeroDigit) {
  const struct {
    char info[3];
    int expected;
  } cases[] = {
      {{'e', '+', '4'}, 4},
      {{'s', '+', '6'}, 6},
      {{'m', ' ', '0'}, 0},
      {{'x', ' ', '0' + 16}, 16},  // infos made from combined-database rules
      {{'x', ' ', '0' + 32}, 32},
      {{'x', ' ', '/'}, -1},
      {{'x', ' ', static_cast<char>(0xB0)}, -80 - '0'},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zelt_get_params_flags(c.info), c.expected) << static_cast<int>(c.info[2]);
  }
  EXPECT_EQ(zelt_get_params_flags(nullptr), 0);
}

// ---- parameter check --------------------------------------------------------------------------

struct ParamCheckCase {
  const char *name;
  // 4 asks for the patterns and 2 for the domains; 6 asks for both, and 16 or 32 for neither.
  int flags;
  std::vector<std::string> params;
  char expected_letter;
  int expected_rce;
};

TEST_F(FuncInfoTest, ParamCheckMarksTheFirstDetectionOnly) {
  Load();
  // gzinflate( fits the marked third pattern and the plain fifth, and the third wins, so the rce
  // mode is 1. abc( fits the plain fifth before the marked sixth, so it stays 0, and the check
  // returns there without reaching a later base64_decode( parameter.
  const ParamCheckCase cases[] = {
      {"marked pattern", 4, {"base64_decode($x)"}, 'E', 1},
      {"plain pattern", 4, {"data:text/plain"}, 'E', 0},
      {"anchored at the start", 4, {"x=base64_decode($x)"}, 'e', 0},
      {"first pattern in list order decides", 4, {"gzinflate("}, 'E', 1},
      {"plain pattern before the marked one", 4, {"abc("}, 'E', 0},
      {"parameters in order", 4, {"abc(", "base64_decode("}, 'E', 0},
      {"later parameter", 4, {"safe", "base64_decode("}, 'E', 1},
      {"count 0 pattern skipped", 4, {"disabled"}, 'e', 0},
      {"one-byte value not tried", 4, {"q"}, 'e', 0},
      {"two-byte value tried", 4, {"qq"}, 'E', 0},
      {"patterns not asked", 2, {"base64_decode("}, 'e', 0},
      {"domain", 2, {"http://www.evil.example/a.php"}, 'E', 0},
      {"domain of a later parameter", 2, {"hello world", "https://evil.example:8080/"}, 'E', 0},
      {"unknown domain", 2, {"http://good.example/"}, 'e', 0},
      {"four-byte value not looked up", 2, {"a.bc"}, 'e', 0},
      {"five-byte value looked up", 2, {"a.bc/"}, 'E', 0},
      {"domains not asked", 4, {"http://evil.example/"}, 'e', 0},
      {"both checks, domain only", 6, {"http://evil.example/"}, 'E', 0},
      {"both checks, pattern first", 6, {"http://evil.example/", "base64_decode("}, 'E', 1},
      {"no flags", 0, {"base64_decode(", "http://evil.example/"}, 'e', 0},
      {"combined flags 16", 16, {"base64_decode(", "http://evil.example/"}, 'e', 0},
      {"combined flags 32", 32, {"base64_decode(", "http://evil.example/"}, 'e', 0},
      {"no parameters", 6, {}, 'e', 0},
  };
  for (const ParamCheckCase &c : cases) {
    SetParams(c.params);
    // The rce mode outlasts a check, so without this the 1 of the first case would still stand in
    // the second, which expects 0.
    zelt_reset_logger_rce();
    char info[3] = {'e', '+', '6'};
    zelt_param_check(info, nullptr, c.flags);
    EXPECT_EQ(info[0], c.expected_letter) << c.name;
    EXPECT_EQ(std::string(info + 1, 2), "+6") << c.name;
    EXPECT_EQ(zelt_is_rce_logger_log_mode(), c.expected_rce) << c.name;
  }
}

// With both checks asked and the pattern check detecting, the domain map is never consulted:
// a lookup would have left its result in the map.
TEST_F(FuncInfoTest, PatternDetectionSkipsTheDomainCheck) {
  Load();
  SetParams({"base64_decode(", "http://evil.example/"});
  domain_map_view->lookup_result = nullptr;
  char info[3] = {'s', '+', '6'};
  zelt_param_check(info, nullptr, 6);
  EXPECT_EQ(info[0], 'S');
  EXPECT_EQ(LookupResult(domain_map_view), nullptr);

  SetParams({"safe", "http://evil.example/"});
  // Put back to lower case, since an S left by the first check would pass for a new detection.
  info[0] = 's';
  zelt_param_check(info, nullptr, 6);
  EXPECT_EQ(info[0], 'S');
  EXPECT_NE(LookupResult(domain_map_view), nullptr);
}

// The recorded length is what is matched: a value cut by its length is not the whole text.
TEST_F(FuncInfoTest, ParamCheckMatchesTheRecordedLength) {
  Load();
  zelt_free_func_params_new();
  // The length 13 cuts the opening parenthesis off the 14-byte text, and both patterns that could
  // match need it.
  ASSERT_EQ(zelt_add_func_param_new("base64_decode(", 13), 0);
  char info[3] = {'e', '+', '4'};
  zelt_param_check(info, nullptr, 4);
  EXPECT_EQ(info[0], 'e');
}

TEST_F(FuncInfoTest, ParamCheckFindsNothingWithoutALegacyDatabase) {
  SetParams({"base64_decode(", "http://evil.example/"});
  char info[3] = {'e', '+', '6'};
  zelt_param_check(info, nullptr, 6);
  EXPECT_EQ(info[0], 'e');
  EXPECT_EQ(zelt_is_rce_logger_log_mode(), 0);
  zelt_param_check(nullptr, nullptr, 6);
}

}  // namespace
}  // namespace zelt
