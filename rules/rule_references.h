// Checks of the identifiers by which a rule source names its rules: rule ids as verdicts and
// whitelists know them, group ids and members, whitelist ids.
//
// Verdicts and whitelists know a rule by the low 32 bits of its rule_id (a verdict's chain id is
// a signed 32-bit number), and the combined database's chains by their chain_id. Hence:
//   errors    a rule_id of 2^32 or more (a verdict would give another rule's id, a whitelist
//             entry for the id could not be written);
//   warnings  a rule_id from 2^31 to 2^32 - 1 (a verdict gives it as a negative chain id, and
//             the common recognizer reports it); a group_id other than 0 given to two groups
//             (a check for that key walks both; 0 is never asked for); a rule listed twice in one
//             group (tried twice); a rule of "rules" in no group (neither the chain check nor
//             the request-initialisation walk tries it); a whitelist id, other than 0, that
//             is the id of no rule and no chain.
// Places are JSON pointers into the source.
#ifndef ZELT_RULES_RULE_REFERENCES_H
#define ZELT_RULES_RULE_REFERENCES_H

#include "rules/rule_source.h"
#include "rules/source_warning.h"

namespace zelt::rules {

// Throws SourceError for an error; appends the warnings.
void CheckRuleReferences(const RuleSource &source, SourceWarnings &warnings);

}  // namespace zelt::rules

#endif  // ZELT_RULES_RULE_REFERENCES_H
