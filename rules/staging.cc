#include "rules/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterrupts) sigaddset(&set, sig);
  return set;
}

// =============================================================================================
// The registry the handler reads
// =============================================================================================

// Changed only while the interrupts are blocked, so that the handler never sees it half
// changed. Never freed: the handler may run while the process exits.
std::vector<std::string> &Registered() {
  static auto *paths = new std::vector<std::string>();
  return *paths;
}

struct sigaction saved_actions[std::size(kInterrupts)];
bool handled[std::size(kInterrupts)];

// Staging is at most a few levels deep (the script rules directory of an install, the layout
// of a compiled set); deeper trees are not of this tool and are left.
constexpr int kMaxDepth = 6;

// Removes `name` under `dirfd`, a directory with what it holds, with async-signal-safe calls
// only. A directory's entries are read again from its start after each pass, since removing
// entries while reading may skip others.
void RemoveTreeAt(int dirfd, const char *name, int depth) {
  if (unlinkat(dirfd, name, 0) == 0 || errno != EISDIR) return;
  if (depth > 0) {
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      alignas(dirent64) char buf[4096];
      for (bool removed = true; removed;) {
        removed = false;
        if (lseek(fd, 0, SEEK_SET) != 0) break;
        for (ssize_t got; (got = getdents64(fd, buf, sizeof buf)) > 0;) {
          for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buf + at);
            at += entry->d_reclen;
            const char *n = entry->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            RemoveTreeAt(fd, n, depth - 1);
            removed = true;
          }
        }
      }
      close(fd);
    }
  }
  unlinkat(dirfd, name, AT_REMOVEDIR);
}

extern "C" void OnInterrupt(int sig) {
  const std::vector<std::string> &paths = Registered();
  for (size_t i = paths.size(); i-- > 0;) RemoveTreeAt(AT_FDCWD, paths[i].c_str(), kMaxDepth);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace

// =============================================================================================
// Names
// =============================================================================================

bool StagingPid(std::string_view name, std::string_view prefix, pid_t *pid) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  pid_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  const size_t digits = static_cast<size_t>(end - rest.data());
  if (ec != std::errc() || digits == 0 || rest[0] == '-' || rest[0] == '+' || value <= 0) return false;
  if (digits + 1 >= rest.size() || rest[digits] != '.') return false;
  *pid = value;
  return true;
}

bool StagingOwnerGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

void RemoveDeadStaging(const std::string &dir, std::string_view prefix, bool directories) {
  std::error_code ec;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir, ec)) {
    pid_t pid = 0;
    if (!StagingPid(entry.path().filename().string(), prefix, &pid)) continue;
    // This process made none of its staging yet, so staging under its own id was left by an
    // earlier process that had the same id.
    if (pid != getpid() && !StagingOwnerGone(pid)) continue;
    const fs::file_status status = entry.symlink_status(ec);
    std::error_code ignored;
    if (fs::is_regular_file(status)) {
      fs::remove(entry.path(), ignored);
    } else if (directories && fs::is_directory(status)) {
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// =============================================================================================
// Interrupts
// =============================================================================================

InterruptCleanup::InterruptCleanup() {
  Registered();  // made now: the handler must not be the first to ask for it
  for (size_t i = 0; i < std::size(kInterrupts); ++i) {
    handled[i] = false;
    if (sigaction(kInterrupts[i], nullptr, &saved_actions[i]) != 0) continue;
    // A signal the process was started with ignored stays ignored (nohup, background jobs).
    if (saved_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    action.sa_mask = InterruptSet();  // one handler at a time
    handled[i] = sigaction(kInterrupts[i], &action, nullptr) == 0;
  }
}

InterruptCleanup::~InterruptCleanup() {
  for (size_t i = 0; i < std::size(kInterrupts); ++i) {
    if (handled[i]) sigaction(kInterrupts[i], &saved_actions[i], nullptr);
  }
}

DeferInterrupts::DeferInterrupts() {
  const sigset_t set = InterruptSet();
  sigprocmask(SIG_BLOCK, &set, &saved_);
}

DeferInterrupts::~DeferInterrupts() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void RemoveOnInterrupt(const std::string &path) {
  DeferInterrupts defer;
  Registered().push_back(path);
}

void ForgetOnInterrupt(const std::string &path) {
  DeferInterrupts defer;
  std::vector<std::string> &paths = Registered();
  const auto it = std::find(paths.rbegin(), paths.rend(), path);
  if (it != paths.rend()) paths.erase(std::next(it).base());
}

}  // namespace zelt::rules
