// What each check of the combined database's load is called and why it refuses, for the
// commands that report a refusal (inspect names the check and the offset, install refuses the
// set with the same words).
#ifndef ZELT_RULES_COMBINED_REFUSAL_TEXT_H
#define ZELT_RULES_COMBINED_REFUSAL_TEXT_H

#include <cstdint>

#include "database/combined_refusal.h"

namespace zelt::rules {

struct CombinedRefusalText {
  CombinedRefusal refusal;
  const char *check;   // a short name of the check
  const char *reason;  // why it refuses
  int64_t offset;      // the header field concerned, -1 when the check names a record
};

// The text of `refusal`; one naming the load as a whole for a value of no check (kNone).
const CombinedRefusalText &TextOf(CombinedRefusal refusal);

}  // namespace zelt::rules

#endif  // ZELT_RULES_COMBINED_REFUSAL_TEXT_H
