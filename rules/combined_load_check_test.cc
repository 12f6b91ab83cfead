// The last line of defence of the combined checks: the load's own checks of the built image,
// with a refusal reported at the record of the description it concerns.
#include "rules/combined_load_check.h"

#include <gtest/gtest.h>

#include <string>

#include "database/combined_format.h"
#include "rules/json_reader.h"
#include "util/coding.h"

namespace zelt::rules {
namespace {

CombinedDatabase TwoRules() {
  CombinedDatabase db;
  CombinedFunctionRule eval = MakeFunctionRule("eval", 'e', 0);
  eval.filters = {MakeFilter(3, {1})};
  db.function_rules = {MakeFunctionRule("mail", 'm', 0), eval};
  return db;
}

TEST(CombinedLoadCheckTest, AnImageTheLoadTakesPasses) {
  const CombinedDatabase db = TwoRules();
  EXPECT_NO_THROW(CheckCombinedLoads(db, BuildCombinedImage(db)));
}

// Each case changes only the built image and leaves the description valid, so the description's
// own checks pass and the refusal must come from the load's checks of the image.
TEST(CombinedLoadCheckTest, TheLoadsRefusalOfTheImageIsReportedAtItsRecord) {
  const CombinedDatabase db = TwoRules();
  const struct {
    const char *what;
    void (*damage)(CombinedImage &);
    const char *pointer;
    const char *fragment;
  } cases[] = {
      {"a filter's bit changed in the image",
       [](CombinedImage &i) {
         // The rule's record holds the offset of its filter list as a 64-bit value; the rule has
         // one filter, so that offset is filter 0 itself.
         const uint64_t filter = DecodeFixed64(i.bytes.data() + i.function_rules[1] +
                                               kPdFiltersOffset);
         // Bit 5000 falls in word 78 (5000 / 64), beyond the condition set of this small database.
         i.Put32(filter + offsetof(pd_filter, target_bit), 5000);
       },
       "/function_rules/1/filters/0", "the load would refuse the built database (check target_bit"},
      {"the state words changed in the image",
       [](CombinedImage &i) { i.Put32(offsetof(pd_header, state_words), 0); }, "",
       "the load would refuse the built database (check state_words at offset 20)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one case's damage cannot cause the next one's refusal.
    CombinedImage image = BuildCombinedImage(db);
    c.damage(image);
    try {
      CheckCombinedLoads(db, image);
      ADD_FAILURE() << "accepted";
    } catch (const SourceError &e) {
      // The state words belong to the header and to no record, hence the empty pointer of that
      // case.
      EXPECT_EQ(e.pointer(), c.pointer) << e.what();
      EXPECT_NE(e.reason().find(c.fragment), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace zelt::rules
