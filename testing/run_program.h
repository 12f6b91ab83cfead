// Running a program of the build as a separate process, with what it writes caught.
#ifndef ZELT_TESTING_RUN_PROGRAM_H
#define ZELT_TESTING_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace zelt::testing {

struct ProgramOutput {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

enum class Privileges {
  kInherited,
  // Runs as the user "nobody" (uid and gid 65534, no supplementary groups) when the test runs
  // as root, so that file permissions apply to it as to an ordinary user; a test run by an
  // ordinary user keeps its own rights, which the permissions apply to already.
  kUnprivileged,
};

// Runs argv[0] with the arguments argv[1...] (no shell) and waits for it. Standard input is
// /dev/null. The child exits with 125 when it cannot drop its privileges, 127 when it cannot
// run the program.
ProgramOutput RunProgram(const std::vector<std::string> &argv,
                         Privileges privileges = Privileges::kInherited);

}  // namespace zelt::testing

#endif  // ZELT_TESTING_RUN_PROGRAM_H
