/*
 * Checks the debug-log line that lists a call's parameters, taken either from a list the test owns
 * or from the process-wide parameter store. The cases fill one source, print it with a prefix
 * inside a temporary directory, then inspect the log file, whose name is the prefix plus the
 * process id. The store outlives a test, so the fixture empties it before and after each case.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "zelt/debuglog.h"
#include "zelt/params.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The digits differ between runs, so only the shape of the leading stamp is matched.
const char kStamp[] = R"(\[[0-9]+\.[0-9]+\] )";

class ParamPrintTest : public ::testing::Test {
 protected:
  void SetUp() override { zelt_free_func_params_new(); }
  void TearDown() override {
    zelt_free_func_params(&list_);
    zelt_free_func_params_new();
  }
  std::string Prefix() const { return dir_.File("log"); }
  std::string LogFile() const { return Prefix() + "." + std::to_string(getpid()); }
  // body is a regular expression, so a dot in an expected value must be escaped. regex_match has
  // to cover the whole file: a second line or a missing line end fails the check.
  void ExpectLine(const std::string &body) const {
    const std::string log = rules::ReadFile(LogFile());
    EXPECT_TRUE(std::regex_match(log, std::regex(std::string(kStamp) + body + "\n"))) << log;
  }

  TempDir dir_;
  param_list list_ = {};
};

TEST_F(ParamPrintTest, ListLineNamesTheFunctionAndEveryValue) {
  zelt_add_func_param(&list_, "/tmp/a.txt", 100);
  zelt_add_func_param(&list_, "r", 100);
  zelt_print_params(&list_, "fopen", Prefix().c_str());
  ExpectLine("FUNC PARAMS fopen:/tmp/a\\.txt,r,");
}

TEST_F(ParamPrintTest, EmptyListStillWritesTheHeaderAndLineEnd) {
  zelt_print_params(&list_, "fopen", Prefix().c_str());
  ExpectLine("FUNC PARAMS fopen:");
}

TEST_F(ParamPrintTest, NothingWithoutAListOrPrefix) {
  zelt_add_func_param(&list_, "v", 100);
  zelt_print_params(nullptr, "fopen", Prefix().c_str());
  zelt_print_params(&list_, "fopen", nullptr);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(ParamPrintTest, StoreLineListsTheStoredValuesInOrder) {
  // Ten values fill the store's ten slots, so the printing loop runs to its slot limit.
  const std::vector<std::string> values = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  for (const auto &v : values) ASSERT_EQ(zelt_add_func_param_new(v.data(), v.size()), 0);
  zelt_print_params_new("system", Prefix().c_str());
  ExpectLine("FUNC PARAMS system:0,1,2,3,4,5,6,7,8,9,");
}

TEST_F(ParamPrintTest, StoreLineShowsOnlyTheCurrentCall) {
  ASSERT_EQ(zelt_add_func_param_new("old", 3), 0);
  // This only sets the count to zero. The bytes of "old" stay in slot 0 until the next add
  // overwrites them.
  zelt_free_func_params_new();
  ASSERT_EQ(zelt_add_func_param_new("/tmp/a.txt", 10), 0);
  ASSERT_EQ(zelt_add_func_param_new("r", 1), 0);
  zelt_print_params_new("fopen", Prefix().c_str());
  ExpectLine("FUNC PARAMS fopen:/tmp/a\\.txt,r,");
}

TEST_F(ParamPrintTest, EmptyStoreOrNoPrefixCreatesNoFile) {
  // Unlike an empty list, an empty store returns before the header is written.
  zelt_print_params_new("fopen", Prefix().c_str());
  EXPECT_FALSE(fs::exists(LogFile()));
  ASSERT_EQ(zelt_add_func_param_new("v", 1), 0);
  zelt_print_params_new("fopen", nullptr);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace zelt
