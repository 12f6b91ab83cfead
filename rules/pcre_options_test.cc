/*
 * Checks the option table directly and through the two description parsers. Two helpers wrap an
 * option name in the smallest description of each format, parse it and hand back the resulting
 * option bits, which the tests compare with the PCRE macros or the table's own values.
 */
#include "rules/pcre_options.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rules/combined_db_writer.h"
#include "rules/legacy_db_writer.h"

namespace zelt::rules {
namespace {

// The options a legacy description and a combined description give for one option name.
int LegacyOptions(const std::string &name) {
  // The name is pasted into the JSON without escaping, so it must hold no quote or backslash.
  const LegacyDescription d = ParseLegacyDescription(
      R"({"rules": [{"flow_pattern": {"regex": "a", "options": [")" + name + R"("]}}]})");
  // With no rule parsed, at(0) would throw std::out_of_range, which is not a std::runtime_error
  // and so cannot pass for a refused name.
  return d.database.rules.at(0).flow_pattern.options;
}

int CombinedOptions(const std::string &name) {
  const CombinedDatabase db =
      ParseCombinedDescription(R"({"confirmations": [{"regex": "a", "options": [")" + name +
                               R"("]}]})");
  return db.confirmations.at(0)->options;
}

TEST(PcreOptionsTest, ExtraIsAcceptedByBothDescriptionFormats) {
  EXPECT_EQ(LegacyOptions("EXTRA"), PCRE_EXTRA);
  EXPECT_EQ(CombinedOptions("EXTRA"), PCRE_EXTRA);
  EXPECT_EQ(LegacyOptions("PCRE_EXTRA"), PCRE_EXTRA);
  EXPECT_EQ(CombinedOptions("PCRE_EXTRA"), PCRE_EXTRA);
}

TEST(PcreOptionsTest, BothFormatsAcceptEveryNameWithOrWithoutThePrefix) {
  // Walking the table itself brings a new row under test without an edit here.
  for (const PcreOptionName &o : PcreOptionNames()) {
    const std::string name(o.name);
    SCOPED_TRACE(name);
    EXPECT_EQ(LegacyOptions(name), o.value);
    EXPECT_EQ(CombinedOptions(name), o.value);
    EXPECT_EQ(LegacyOptions("PCRE_" + name), o.value);
    EXPECT_EQ(CombinedOptions("PCRE_" + name), o.value);
  }
}

TEST(PcreOptionsTest, BothFormatsRefuseAnUnknownName) {
  EXPECT_THROW(LegacyOptions("FAST"), std::runtime_error);
  EXPECT_THROW(CombinedOptions("FAST"), std::runtime_error);
  EXPECT_FALSE(FindPcreOption("FAST").has_value());
  EXPECT_FALSE(FindPcreOption("PCRE_CASELESS").has_value()) << "the readers strip the prefix";
}

TEST(PcreOptionsTest, NamesAreDistinctAndNameOneOptionBitEach) {
  std::set<std::string_view> names;
  int seen = 0;
  for (const PcreOptionName &o : PcreOptionNames()) {
    EXPECT_TRUE(names.insert(o.name).second) << o.name;
    EXPECT_EQ(FindPcreOption(o.name), o.value) << o.name;
    EXPECT_NE(o.value, 0) << o.name;
    // The newline options are values of a shared field, not separate flags: PCRE_NEWLINE_CRLF
    // equals CR and LF combined, so the single-bit checks would fail on it.
    if (!o.name.starts_with("NEWLINE_")) {
      EXPECT_EQ(o.value & (o.value - 1), 0) << o.name << " is one bit";
      EXPECT_EQ(seen & o.value, 0) << o.name << " shares a bit";
      // Collects the bits met so far, so that a later row reusing one of them is caught.
      seen |= o.value;
    }
  }
  EXPECT_EQ(FindPcreOption("CASELESS"), PCRE_CASELESS);
  EXPECT_EQ(FindPcreOption("NO_START_OPTIMIZE"), PCRE_NO_START_OPTIMIZE);
}

}  // namespace
}  // namespace zelt::rules
