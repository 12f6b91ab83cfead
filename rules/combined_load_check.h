// What the combined load would refuse, or take without its scanners (every scan then finds
// nothing, and the host silently uses no combined rule), checked on a combined description
// before anything is written, with the JSON pointer of the value at fault.
//
// The description's own values come first: state_words and confirm_base as the load bounds
// them, every filter's target_bit and confirmation's bit inside the condition set (the check
// sets no bit outside it, and a filter's bit outside it refuses the file), and a scanner list
// that holds every scanner the checks run. The image built from the description then goes
// through the load's own checks (CheckCombinedFile) as a last line of defence: a refusal the
// description's checks missed is reported at the record it concerns where the image says which
// one, else at the description as a whole.
#ifndef ZELT_RULES_COMBINED_LOAD_CHECK_H
#define ZELT_RULES_COMBINED_LOAD_CHECK_H

#include "rules/combined_db_writer.h"

namespace zelt::rules {

// Throws SourceError, with a pointer into the description ("/function_rules/0/filters/1/
// target_bit"), for a description whose image `image` the load would refuse or take without a
// scanner scratch. A description whose checks run no scanner at all is taken.
void CheckCombinedLoads(const CombinedDatabase &db, const CombinedImage &image);

}  // namespace zelt::rules

#endif  // ZELT_RULES_COMBINED_LOAD_CHECK_H
