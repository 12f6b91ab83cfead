// zelt_rules inspect FILE|DIR [--json]: what an installed rules file holds, for a person
// debugging a deployment or, with --json, for tools.
//
// Exit status: 0 every file was read and printed; 1 a file is damaged or of no known kind (the
// reason, with the check that failed and its offset, on standard error); 2 usage.
#ifndef ZELT_RULES_INSPECT_COMMAND_H
#define ZELT_RULES_INSPECT_COMMAND_H

#include <ostream>
#include <string>
#include <vector>

#include "rules/inspect_json.h"

namespace zelt::rules {

// argv[0] is the subcommand's name ("inspect"). Prints to standard output and error.
int RunInspect(int argc, char **argv);

// RunInspect over args (args[0] the subcommand's name) and the given streams.
int Inspect(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

// The document of one file, its kind told by its bytes: {"path", "kind", ...}, with an
// "error" member {"check", "offset", "reason"} when the file is damaged or of no known kind.
Json InspectFile(const std::string &path);

// The files of the installed layout found under dir, in the order they are inspected.
std::vector<std::string> LayoutFiles(const std::string &dir);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_COMMAND_H
