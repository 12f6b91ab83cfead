// Inspection of a combined database file: loaded with the library's own load (every check of
// the records reached from the header, and the scanner scratch), then read in place.
#ifndef ZELT_RULES_INSPECT_COMBINED_H
#define ZELT_RULES_INSPECT_COMBINED_H

#include <string>

#include "rules/inspect_json.h"

namespace zelt::rules {

// The document of the file: "header", "scanners", "rinit_rule", "mode_rule", "function_rules"
// and "groups". A file the load refuses throws InspectFailure; one it loads without a scanner
// scratch (a scanner the library refuses) is described, with an "error" member naming the check.
// Any combined database loaded in this process before is released.
Json InspectCombined(const std::string &path);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_COMBINED_H
