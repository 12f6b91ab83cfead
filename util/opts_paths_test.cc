/*
 * Checks how the base directory is set and how OptsPath joins names to it, mainly at the edges of
 * the 4096-byte buffer. The base is one process-wide value, so the fixture puts the default back
 * before and after each test.
 */
#include "util/opts_paths_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "zelt/settings.h"

namespace zelt {
namespace {

class OptsPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zelt_set_opts_base_dir(nullptr), 0); }
  void TearDown() override { zelt_set_opts_base_dir(nullptr); }

  // A refusal returns the marker with whatever out holds, so a result of exactly "<refused:>" also
  // proves that out was left empty.
  static std::string Build(const char *relative) {
    char out[kPathBufferSize];
    if (!OptsPath(relative, out)) return "<refused:" + std::string(out) + ">";
    return out;
  }
};

TEST_F(OptsPathsTest, DefaultsToTheInstalledDirectory) {
  EXPECT_STREQ(zelt_get_opts_base_dir(), "/usr/share/zelt-php-opts/");
  EXPECT_EQ(Build("pd-combined-compiled"), "/usr/share/zelt-php-opts/pd-combined-compiled");
  EXPECT_EQ(Build("sigs/PA_RULES_VERSION/.rules"),
            "/usr/share/zelt-php-opts/sigs/PA_RULES_VERSION/.rules");
}

TEST_F(OptsPathsTest, JoinsWithExactlyOneSlash) {
  const struct {
    const char *base;
    const char *relative;
    const char *path;
  } cases[] = {
      {"/tmp/t", "rules_whitelist", "/tmp/t/rules_whitelist"},
      {"/tmp/t/", "rules_whitelist", "/tmp/t/rules_whitelist"},
      {"/", ".zelt-lock", "/.zelt-lock"},
      {"rel", "a/b", "rel/a/b"},
      {"/tmp/t", "", "/tmp/t/"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(zelt_set_opts_base_dir(c.base), 0) << c.base;
    EXPECT_STREQ(zelt_get_opts_base_dir(), c.base);
    EXPECT_EQ(Build(c.relative), c.path) << c.base << " + " << c.relative;
  }
  ASSERT_EQ(zelt_set_opts_base_dir(nullptr), 0);
  EXPECT_STREQ(zelt_get_opts_base_dir(), "/usr/share/zelt-php-opts/");
}

TEST_F(OptsPathsTest, RefusesBaseDirectoriesThatDoNotFit) {
  ASSERT_EQ(zelt_set_opts_base_dir("/kept"), 0);
  EXPECT_EQ(zelt_set_opts_base_dir(""), -1);
  // 4096 characters would need 4097 bytes with the NUL. Both refusals happen before the copy, so
  // "/kept" survives.
  EXPECT_EQ(zelt_set_opts_base_dir(std::string(4096, 'b').c_str()), -1);
  EXPECT_STREQ(zelt_get_opts_base_dir(), "/kept");
  const std::string longest(4095, 'b');
  EXPECT_EQ(zelt_set_opts_base_dir(longest.c_str()), 0);
  EXPECT_EQ(zelt_get_opts_base_dir(), longest);
}

TEST_F(OptsPathsTest, RefusesPathsThatDoNotFit) {
  // base (4000) + '/' + relative must stay within 4095 characters.
  const std::string base(4000, 'b');
  ASSERT_EQ(zelt_set_opts_base_dir(base.c_str()), 0);
  // 4000 + 1 + 94 is 4095, the most that fits beside the NUL; one more character makes 4096 and is
  // refused.
  const std::string fits(94, 'r');
  const std::string too_long(95, 'r');
  EXPECT_EQ(Build(fits.c_str()), base + "/" + fits);
  EXPECT_EQ(Build(too_long.c_str()), "<refused:>");
  EXPECT_EQ(Build(nullptr), "<refused:>");
}

}  // namespace
}  // namespace zelt
