// The texts of the loaders' refusal reasons: one table per reason enum, read by the load report
// (zelt_last_load_error) and by the rules tool's inspectors, so that a person reads the same
// sentence from either.
#ifndef ZELT_DATABASE_REFUSAL_TEXT_H
#define ZELT_DATABASE_REFUSAL_TEXT_H

#include <cstdint>

#include "database/combined_refusal.h"
#include "database/legacy_refusal.h"
#include "shared-storage/dump_reader.h"
#include "shared-storage/mmap_dump_internal.h"

namespace zelt {

// The short name of the check that refused a file ("rule_list", "checksum"), the sentence that
// says why, and for a check of a fixed header field its offset in the file (-1 otherwise).
struct RefusalText {
  const char *check;
  const char *reason;
  int64_t offset;
};

// The text of a refusal; for kNone (and a value outside the enum) check and reason are NULL.
RefusalText TextOf(CombinedRefusal refusal);
RefusalText TextOf(LegacyRefusal refusal);
RefusalText TextOf(dump::Refusal refusal);
RefusalText TextOf(dump::MapRefusal refusal);

}  // namespace zelt

#endif  // ZELT_DATABASE_REFUSAL_TEXT_H
