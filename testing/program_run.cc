/*
 * Forks a child whose stdout and stderr go to two files, then reaps it and reads those files back
 * whole. Starting and waiting are separate steps, which leaves a caller free to act on the running
 * child in between. The file names are fixed, so overlapping runs need scratch directories of
 * their own.
 */
#include "testing/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "rules/file_bytes.h"

namespace zelt::testing {

StartedProgram StartProgram(const std::string &program, const std::vector<std::string> &args,
                            const std::string &scratch_dir, const ProgramOptions &options) {
  StartedProgram started;
  started.out_path = scratch_dir + "/stdout";
  started.err_path = scratch_dir + "/stderr";
  std::vector<std::string> line = {program};
  line.insert(line.end(), args.begin(), args.end());
  // These point into the strings of line, which must not change from here until execv.
  std::vector<char *> argv;
  for (std::string &a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  started.pid = fork();
  if (started.pid == 0) {
    const int out = open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // The output files are already open, so a relative scratch_dir resolves from the test's
    // directory, but a relative program path from the new one.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto &[name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    // Ignored signals and the blocked mask survive execv, so both are reset.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return started;
}

ProgramRun WaitProgram(const StartedProgram &started) {
  ProgramRun run;
  int status = 0;
  pid_t got;
  while ((got = waitpid(started.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (started.pid > 0 && got == started.pid) {
    // Exit code 3 gives status 3 and signal 0; death by SIGKILL gives -1 and 9.
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  }
  run.out = rules::ReadFile(started.out_path);
  run.err = rules::ReadFile(started.err_path);
  return run;
}

ProgramRun RunProgram(const std::string &program, const std::vector<std::string> &args,
                      const std::string &scratch_dir, const ProgramOptions &options) {
  return WaitProgram(StartProgram(program, args, scratch_dir, options));
}

}  // namespace zelt::testing
