// Running programs (those of the build: zelt_rules, zelt_flow_check) as separate processes.
#ifndef ZELT_TESTING_PROGRAM_RUN_H
#define ZELT_TESTING_PROGRAM_RUN_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zelt::testing {

struct ProgramOptions {
  std::string cwd;                           // empty: the test's own
  std::map<std::string, std::string> env;    // set on top of the test's environment
};

// The program at path `program` started with `args`, its stdout and stderr going to files of
// `scratch_dir`. The interrupting signals have their default actions in it, whatever the test
// process inherited.
struct StartedProgram {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};
StartedProgram StartProgram(const std::string &program, const std::vector<std::string> &args,
                            const std::string &scratch_dir, const ProgramOptions &options = {});

struct ProgramRun {
  int status = -1;  // the exit status; -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Waits for a started program and collects what it wrote.
ProgramRun WaitProgram(const StartedProgram &started);

// StartProgram, then WaitProgram.
ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::string &scratch_dir, const ProgramOptions &options = {});

}  // namespace zelt::testing

#endif  // ZELT_TESTING_PROGRAM_RUN_H
