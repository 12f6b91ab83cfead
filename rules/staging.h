// Staging of the rules tool: the files and directories compile and install write under
// temporary names before they put them in place, and their removal when the command does not
// get that far.
//
// Names. Every staging name carries the id of the process that made it, after a prefix that
// says which command made it ("<prefix><pid>.<rest>"), so that a later command can tell staging
// left by a process that is gone (removed) from that of one still running (never touched).
//
// Interrupts. While an InterruptCleanup lives, SIGINT, SIGTERM and SIGHUP (those the process
// did not inherit as ignored) run a handler that removes every path registered with
// RemoveOnInterrupt, directories with what they hold, and then ends the process by the same
// signal with its default action, so that the exit status is the signal's. The handler makes
// only async-signal-safe calls (openat, getdents64, unlinkat, lseek, close, sigaction,
// sigprocmask, raise) and reads a registry that the process changes only while those signals are
// blocked; the tool is one thread. A part of a command that must run to its end once begun (the
// renames of an install) runs under DeferInterrupts: a signal that comes meanwhile is handled
// when it ends.
#ifndef ZELT_RULES_STAGING_H
#define ZELT_RULES_STAGING_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace zelt::rules {

// The prefix of install's staging, beside the installed files.
inline constexpr std::string_view kInstallStagingPrefix = ".zelt-install.";

// The process id of a staging name "<prefix><pid>.<rest>" (rest not empty); false when `name`
// is not of that form.
bool StagingPid(std::string_view name, std::string_view prefix, pid_t *pid);

// True when no process has the id `pid` any more (kill(pid, 0) fails with ESRCH). A process of
// another user still counts as running.
bool StagingOwnerGone(pid_t pid);

// Removes the entries of `dir` that are staging (prefix, pid) of a process that is gone: a
// regular file, or a directory with what it holds when `directories`. Symbolic links and
// anything else are left alone, as is staging of a running process.
void RemoveDeadStaging(const std::string &dir, std::string_view prefix, bool directories);

// Handles the interrupting signals, as above, for the lifetime of the object; restores the
// actions they had before.
class InterruptCleanup {
 public:
  InterruptCleanup();
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup &) = delete;
  InterruptCleanup &operator=(const InterruptCleanup &) = delete;
};

// Blocks the interrupting signals for the lifetime of the object.
class DeferInterrupts {
 public:
  DeferInterrupts();
  ~DeferInterrupts();
  DeferInterrupts(const DeferInterrupts &) = delete;
  DeferInterrupts &operator=(const DeferInterrupts &) = delete;

 private:
  sigset_t saved_;
};

// Registers `path` (a file, or a directory with what it holds) to be removed if the process
// is interrupted, until ForgetOnInterrupt(path). A path may be registered before it exists.
void RemoveOnInterrupt(const std::string &path);
void ForgetOnInterrupt(const std::string &path);

}  // namespace zelt::rules

#endif  // ZELT_RULES_STAGING_H
