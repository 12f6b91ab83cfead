// The text form of an inspection document: the lines a person reads, in the order of the JSON
// form, with the same values.
#ifndef ZELT_RULES_INSPECT_TEXT_H
#define ZELT_RULES_INSPECT_TEXT_H

#include <string>

#include "rules/inspect_json.h"

namespace zelt::rules {

// The lines of one file's document (as InspectFile gives it), each ended by a newline.
std::string RenderText(const Json &doc);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_TEXT_H
