/*
 * Runs a child with stdout and stderr on pipes, gathers both in memory and then reaps it. The
 * parent must close its write ends before draining, or end of file would never come, and must
 * drain before waiting, or a child blocked on a full pipe would never exit.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zelt::testing {
namespace {

constexpr uid_t kNobody = 65534;

bool DropToNobody() {
  if (geteuid() != 0) return true;
  // Groups and gid go first, because after setuid the process has lost the right to change them.
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 &&
         geteuid() == kNobody;
}

// Reads both pipes to their ends, whichever has data first, so that neither fills up.
void Drain(int out_fd, int err_fd, std::string *out, std::string *err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *into[2] = {out, err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a closed pipe may report only POLLHUP; poll skips
      // negative descriptors.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // End of file and read errors both retire the pipe, so the loop ends once both are
        // retired.
        fds[i].fd = -1;
        --open_count;
      } else {
        into[i]->append(buf, static_cast<size_t>(got));
      }
    }
  }
}

}  // namespace

ProgramOutput RunProgram(const std::vector<std::string> &argv, Privileges privileges) {
  std::vector<std::string> args = argv;
  std::vector<char *> pointers;
  for (std::string &a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  // The original pipe ends close at execv, while the dup2 copies on 1 and 2 do not inherit the
  // flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) {
      _exit(126);
    }
    if (privileges == Privileges::kUnprivileged && !DropToNobody()) _exit(125);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramOutput run;
  Drain(out_pipe[0], err_pipe[0], &run.out, &run.err);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace zelt::testing
