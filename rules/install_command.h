// zelt_rules install DIR [--to BASE]: puts a compiled set in place under an installed base
// directory the way the loader expects a writer to (rules/install_commit.h).
#ifndef ZELT_RULES_INSTALL_COMMAND_H
#define ZELT_RULES_INSTALL_COMMAND_H

namespace zelt::rules {

// argv[0] is the subcommand name ("install"). Exit status: 0 installed; 1 the set was refused or
// a file could not be written (the reason on stderr, the installed set left as it was); 2 usage.
int RunInstall(int argc, char **argv);

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSTALL_COMMAND_H
