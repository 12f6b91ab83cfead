// Checks of the condition bits of a combined database description (combined_db_writer.h) that
// the writer leaves alone, since a loader test may want any bit anywhere; the rules tool makes
// them on every rule source.
//
// Bits of word 0 of the condition set that the check itself sets have fixed roles: 0x4, 0x8 and
// 0x10 are copied from function_flags, 0x80 is set by an exclusion-list match on a parameter,
// 0x400 by a domain black-list match, 0x800 by the mail heuristic, 0x2000 for a danger-marked
// file and 0x4000 by the danger-marked-file or exclusion test. A scanner match or a confirmation
// that set one of them would make a scan pose as that test, so they are refused. The bits that
// the check only clears (0x2, 0x100, 0x200, 0x1000) are present only when the initial set or a
// scanner match puts them there, so a scanner may set them.
//
// A chain whose mask holds only bits that every call of its function has (bits of the initial
// set that nothing clears for that function, and the bits copied from its function_flags)
// matches every call: that is allowed and warned about.
//
// Places are JSON pointers into the description ("/scanners/0/patterns/1/id").
#ifndef ZELT_RULES_COMBINED_SOURCE_CHECK_H
#define ZELT_RULES_COMBINED_SOURCE_CHECK_H

#include "rules/combined_db_writer.h"
#include "rules/source_warning.h"

namespace zelt::rules {

// Throws SourceError for a match id or confirmation bit on a bit the check sets; appends a
// warning for every chain that matches every call of its function.
void CheckCombinedConditionBits(const CombinedDatabase &db, SourceWarnings &warnings);

}  // namespace zelt::rules

#endif  // ZELT_RULES_COMBINED_SOURCE_CHECK_H
