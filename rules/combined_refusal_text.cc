// The combined refusals as the commands report them: the library's table of refusal texts
// (database/refusal_text.h, which the load report reads too), indexed by the enum's value.
#include "rules/combined_refusal_text.h"

#include "database/refusal_text.h"

namespace zelt::rules {
namespace {

constexpr int kValues = static_cast<int>(CombinedRefusal::kScratchAlloc) + 1;

constexpr CombinedRefusalText kWholeLoad = {CombinedRefusal::kNone, "combined",
                                           "refused by the combined database load", -1};

struct Table {
  CombinedRefusalText texts[kValues];

  Table() {
    for (int i = 0; i < kValues; ++i) {
      const auto refusal = static_cast<CombinedRefusal>(i);
      const RefusalText t = zelt::TextOf(refusal);
      texts[i] = t.reason == nullptr ? kWholeLoad
                                     : CombinedRefusalText{refusal, t.check, t.reason, t.offset};
    }
  }
};

}  // namespace

const CombinedRefusalText &TextOf(CombinedRefusal refusal) {
  static const Table table;
  const int i = static_cast<int>(refusal);
  return i >= 0 && i < kValues ? table.texts[i] : kWholeLoad;
}

}  // namespace zelt::rules
