#include "rules/package_command.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zelt::rules {
namespace {

struct SyntaxCase {
  std::string_view text;
  bool valid;
};

// What the package command lets into a file name and the control file's Package field.
TEST(PackageCommand, NamePartFollowsDebianPackageNameSyntax) {
  constexpr SyntaxCase kCases[] = {
      {"demo", true},  {"a", true},     {"0day", true},   {"site.rules+2-b", true},
      {"", false},     {"Demo", false}, {"-x", false},    {"+x", false},
      {".x", false},   {"a_b", false},  {"a/b", false},   {"a b", false},
      {"a\nb", false}, {"caf\xc3\xa9", false}, {"a:b", false},
  };
  for (const SyntaxCase &c : kCases) {
    EXPECT_EQ(IsDebianPackageNamePart(c.text), c.valid) << '"' << c.text << '"';
  }
}

// What it lets into the Version field and the file name: no epoch (the file name would need
// its ':' dropped), no trailing '-' (an empty revision).
TEST(PackageCommand, VersionFollowsDebianVersionSyntaxWithoutEpoch) {
  constexpr SyntaxCase kCases[] = {
      {"1", true},      {"1.0", true},     {"1.0-2", true},   {"1.0+site~rc1-0.1", true},
      {"2024.01.31", true}, {"1.0a", true},
      {"", false},      {"v1", false},     {"1.0-", false},   {"1:2.0", false},
      {"1/2", false},   {"1.0_2", false},  {"1 0", false},    {"-1", false},
      {"1\n0", false},  {"~1", false},
  };
  for (const SyntaxCase &c : kCases) {
    EXPECT_EQ(IsDebianVersionWithoutEpoch(c.text), c.valid) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace zelt::rules
