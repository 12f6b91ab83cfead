// Expectations on a chain_result shared by the tests of both chain checks.
#ifndef ZELT_TESTING_CHAIN_RESULT_EXPECT_H
#define ZELT_TESTING_CHAIN_RESULT_EXPECT_H

#include <gtest/gtest.h>

#include "zelt/chain.h"

namespace zelt::testing {

// No verdict: the record as the check cleared it.
inline void ExpectNothingFound(const chain_result &r) {
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.recognizer, 0);
  EXPECT_EQ(r.chain_id, 0);
  EXPECT_EQ(r.aux_code, 0u);
  EXPECT_EQ(r.rule_text, nullptr);
  EXPECT_EQ(r.recognizer_name, nullptr);
  EXPECT_EQ(r.chain_category, 0);
}

// The verdict of log mode when nothing matched.
inline void ExpectLogDefault(const chain_result &r) {
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.recognizer, RECOGNIZER_LOG);
  EXPECT_EQ(r.chain_id, 0);
  EXPECT_EQ(r.aux_code, 0u);
  EXPECT_EQ(r.rule_text, nullptr);
  EXPECT_STREQ(r.recognizer_name, "Log recognizer");
  EXPECT_EQ(r.chain_category, 0);
}

}  // namespace zelt::testing

#endif  // ZELT_TESTING_CHAIN_RESULT_EXPECT_H
