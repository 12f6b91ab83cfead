// zelt_rules compile SOURCE -o DIR: the files of a rule source (rule_source.h), written as the
// installed layout under DIR.
//
// Nothing is written when the source has a fault: the source is read and checked, and what can
// be built in memory is built, before any file is made; the files are then written into a new
// directory beside DIR, which takes DIR's place only once every file is there.
//
// DIR is replaced whole, so it must be nothing of the user's: compile replaces DIR only when it
// does not exist, is an empty directory, or holds kCompiledSetMarker (which compile writes into
// every set). Any other DIR is refused before anything is written, and so is a symbolic link, a
// DIR that holds the source or the current directory, even when it carries the marker.
//
// Exit status: 0 written; 1 the source has a fault or a file could not be written (stderr:
// "zelt_rules: SOURCE: /json/pointer: reason"); 2 usage. The warnings of a source that has no
// fault (rule_source.h) are printed on stderr, one a line
// ("zelt_rules: SOURCE: /json/pointer: warning: reason"), and leave the status as it is.
#ifndef ZELT_RULES_COMPILE_COMMAND_H
#define ZELT_RULES_COMPILE_COMMAND_H

#include <string>

#include "rules/source_warning.h"

namespace zelt::rules {

// The file compile writes into every set, which marks the directory as one a later compile may
// replace. It is not a file of the installed layout: install neither reads nor installs it.
inline constexpr char kCompiledSetMarker[] = ".zelt-compiled";

// argv[0] is the subcommand's name ("compile").
int RunCompile(int argc, char **argv);

// Compiles the source file at source_path into out_dir as RunCompile does, without the command
// line. Throws SourceError for a fault of the source, std::runtime_error for anything else.
// Once the source has passed its checks, its warnings are stored in *warnings (when given),
// before anything is written.
void CompileSourceFile(const std::string &source_path, const std::string &out_dir,
                       SourceWarnings *warnings = nullptr);

}  // namespace zelt::rules

#endif  // ZELT_RULES_COMPILE_COMMAND_H
