// Staging of the rules tool: its names, its removal when compile or install is interrupted, and
// the removal of staging that processes which are gone left behind.
#include "rules/staging.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "database/installed_layout.h"
#include "rules/file_bytes.h"
#include "testing/program_run.h"
#include "testing/temp_dir.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

const std::string kTool = std::string(ZELT_BUILD_DIR) + "/zelt_rules";

// A set with staging in each directory an install stages in: the base (the database, the
// script rules directory), applications/ (a whitelist).
constexpr char kSource[] = R"({
  "format": 1,
  "db_sig": 5,
  "func_dict": {"eval": {"call_code": "e"}, "fwrite": {"call_code": "w"}},
  "letter_map": {"e": "eval", "w": "fwrite"},
  "rules": [{"rule_id": 1, "prefix": "e|", "match_mode": 1}],
  "groups": [{"group_id": 0, "group_name": "general", "group_default": 1, "members": [1]}],
  "scripts": [{"key": "/www/a.php", "base": "a",
               "rules": [{"rule_id": 2, "first_char": "w", "match_mode": 2}]}],
  "whitelists": [{"path": "rules_whitelist", "entries": [{"name": "/www/x.php", "ids": [1]}]},
                 {"path": "applications/shop_rules_whitelist",
                  "entries": [{"name": "/www/shop.php", "ids": [1]}]}]
})";

ProgramRun Tool(const std::vector<std::string> &args, const TempDir &scratch) {
  return testing::RunProgram(kTool, args, scratch.path());
}

using testing::Tree;

// The names directly in dir that contain `part`.
std::vector<std::string> NamesIn(const std::string &dir, const std::string &part) {
  std::vector<std::string> found;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos) found.push_back(name);
  }
  return found;
}

// The paths under dir whose name contains `part`.
std::vector<std::string> Named(const std::string &dir, const std::string &part) {
  std::vector<std::string> found;
  for (const auto &[rel, what] : Tree(dir)) {
    if (fs::path(rel).filename().string().find(part) != std::string::npos) found.push_back(rel);
  }
  return found;
}

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// A process that runs until the object goes.
class LiveProcess {
 public:
  LiveProcess() {
    if (pipe(fds_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds_[1]);
      char c;
      while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(fds_[0]);
  }
  ~LiveProcess() {
    close(fds_[1]);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// =============================================================================================
// Names
// =============================================================================================

TEST(StagingTest, ThePidIsReadFromAStagingNameOnly) {
  struct Case {
    const char *name;
    bool staging;
    pid_t pid;
  };
  const Case cases[] = {
      {".zelt-install.123.scripts", true, 123},
      {".zelt-install.7.0..rules", true, 7},
      {".zelt-install.123.", false, 0},        // nothing after the id
      {".zelt-install.123", false, 0},         // no dot after the id
      {".zelt-install..x", false, 0},          // no id
      {".zelt-install.-5.x", false, 0},        // not a process id
      {".zelt-install.0.x", false, 0},
      {".zelt-install.+5.x", false, 0},
      {".zelt-install.99999999999999999999.x", false, 0},  // out of range
      {".zelt-install.12a.x", false, 0},
      {".zelt-installed.12.x", false, 0},      // another prefix
      {"zelt-install.12.x", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = 0;
    EXPECT_EQ(StagingPid(c.name, kInstallStagingPrefix, &pid), c.staging);
    if (c.staging) {
      EXPECT_EQ(pid, c.pid);
    }
  }
}

// =============================================================================================
// Stale staging
// =============================================================================================

// Staging of a process that is gone is removed by the next install, in every directory install
// stages in; staging of a running process, and whatever is not staging of the tool, stays.
TEST(StagingTest, TheNextInstallRemovesStagingOfProcessesThatAreGone) {
  TempDir tmp;
  TempDir scratch;
  WriteFile(tmp.File("rules.json"), kSource);
  ASSERT_EQ(Tool({"compile", tmp.File("rules.json"), "-o", tmp.File("set")}, scratch).status, 0);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Tool({"install", tmp.File("set"), "--to", base}, scratch).status, 0);

  const LiveProcess live;
  ASSERT_GT(live.pid(), 0);
  const std::string dead = std::to_string(DeadPid());
  const std::string alive = std::to_string(live.pid());
  const std::string prefix = std::string(kInstallStagingPrefix);
  const std::vector<std::string> stale = {
      prefix + dead + ".0..rules",
      prefix + dead + ".1..rulesdump",
      prefix + dead + ".scripts/a.srule",
      prefix + dead + ".scripts/" + layout::kScriptRulesGenerationLock,
      std::string(layout::kApplicationsDir) + prefix + dead + ".2.shop_rules_whitelist",
      std::string(layout::kVersionedDir) + prefix + dead + ".3..rules",
  };
  const std::vector<std::string> kept = {
      prefix + alive + ".0..rules",
      prefix + alive + ".scripts/a.srule",
      std::string(layout::kApplicationsDir) + prefix + alive + ".1.shop_rules_whitelist",
      prefix + "x" + dead + ".0..rules",  // not an id
      ".zelt-installer." + dead + ".0.notes",  // another name
      "notes-" + dead,
      std::string(layout::kApplicationsDir) + prefix + dead + ".scripts/keep",  // no directory there
  };
  for (const std::string &rel : stale) {
    fs::create_directories(fs::path(base + "/" + rel).parent_path());
    WriteFile(base + "/" + rel, "staged");
  }
  for (const std::string &rel : kept) {
    fs::create_directories(fs::path(base + "/" + rel).parent_path());
    WriteFile(base + "/" + rel, "kept");
  }
  // A link with a staging name of a dead process is not staging: it and what it names stay.
  WriteFile(tmp.File("target"), "the user's");
  fs::create_symlink(tmp.File("target"), base + "/" + prefix + dead + ".4.link");

  ASSERT_EQ(Tool({"install", tmp.File("set"), "--to", base}, scratch).status, 0);
  for (const std::string &rel : stale) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(base + "/" + rel))) << rel;
  }
  EXPECT_FALSE(fs::exists(base + "/" + prefix + dead + ".scripts"));
  for (const std::string &rel : kept) EXPECT_EQ(ReadFile(base + "/" + rel), "kept") << rel;
  EXPECT_TRUE(fs::is_symlink(base + "/" + prefix + dead + ".4.link"));
  EXPECT_EQ(ReadFile(tmp.File("target")), "the user's");
}

// The same for compile: the staging directory of a compile that is gone, beside the output,
// is removed by the next compile into that output; that of a running one stays.
TEST(StagingTest, TheNextCompileRemovesItsStagingOfProcessesThatAreGone) {
  TempDir tmp;
  TempDir scratch;
  WriteFile(tmp.File("rules.json"), kSource);
  const std::string dead = tmp.File(".out.zelt-compile." + std::to_string(DeadPid()) + ".Ab12Cd");
  const LiveProcess live;
  const std::string alive = tmp.File(".out.zelt-compile." + std::to_string(live.pid()) + ".Ab12Cd");
  const std::string other = tmp.File(".other.zelt-compile." + std::to_string(DeadPid()) + ".Ab12Cd");
  for (const std::string &dir : {dead, alive, other}) {
    fs::create_directories(dir + "/phpvarnok.compiled.rules");
    WriteFile(dir + "/.rules", "staged");
  }
  ASSERT_EQ(Tool({"compile", tmp.File("rules.json"), "-o", tmp.File("out")}, scratch).status, 0);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive + "/.rules"));
  EXPECT_TRUE(fs::exists(other + "/.rules"));  // staging of another output
}

// =============================================================================================
// Interrupts
// =============================================================================================

// A shared lock on a file, as a load holds it, for the life of the object. An open file
// description lock: the test's other opens and closes of the file do not release it.
class SharedLock {
 public:
  explicit SharedLock(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~SharedLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// True when process `pid` holds a write lock on the file at path.
bool HoldsWriteLock(const std::string &path, pid_t pid) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe = {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_pid == pid;
  close(fd);
  return held;
}

bool Running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// An install interrupted while it waits for the lock, every file staged, removes its staging
// and ends by the signal; the installed set is as it was. A load holds ".zelt-lock" shared, so
// the install stages everything, takes ".zelt-set-lock" and waits for ".zelt-lock".
TEST(StagingTest, AnInterruptedInstallRemovesItsStagingAndLeavesTheBase) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    TempDir scratch;
    WriteFile(tmp.File("rules.json"), kSource);
    ASSERT_EQ(Tool({"compile", tmp.File("rules.json"), "-o", tmp.File("set")}, scratch).status, 0);
    const std::string base = tmp.File("base");
    ASSERT_EQ(Tool({"install", tmp.File("set"), "--to", base}, scratch).status, 0);
    const auto before = Tree(base);

    const SharedLock load(base + "/" + layout::kLockFile);
    ASSERT_TRUE(load.held());
    const testing::StartedProgram install = testing::StartProgram(
        kTool, {"install", tmp.File("set"), "--to", base}, scratch.path());
    ASSERT_GT(install.pid, 0);
    while (Running(install.pid) && !HoldsWriteLock(base + "/" + layout::kSetLockFile, install.pid)) {
      usleep(1000);
    }
    // Staged, and waiting: the staging is there to be removed.
    EXPECT_FALSE(Named(base, std::string(kInstallStagingPrefix)).empty());
    kill(install.pid, sig);
    const ProgramRun run = testing::WaitProgram(install);
    EXPECT_EQ(run.signal, sig) << run.err;
    EXPECT_EQ(Named(base, std::string(kInstallStagingPrefix)), std::vector<std::string>{});
    EXPECT_EQ(Tree(base), before);
  }
}

// A rule source that takes a while to write: many rules, each with its own pattern.
std::string LargeSource(int rules) {
  std::string text = R"({"format": 1, "func_dict": {"eval": {"call_code": "e"}}, "rules": [)";
  std::string members;
  for (int i = 1; i <= rules; ++i) {
    if (i > 1) text += ", ", members += ", ";
    text += R"({"rule_id": )" + std::to_string(i) + R"(, "flow_pattern": "e\\|(?:[a-z]\\|)*f)" +
            std::to_string(i) + R"(\\|"})";
    members += std::to_string(i);
  }
  return text + R"(], "groups": [{"group_id": 0, "group_name": "g", "members": [)" + members + "]}]}";
}

// A compile interrupted while it writes its staging directory removes it and ends by the
// signal; the compiled set it was to replace is as it was. The signal is sent once the
// staging directory is seen; a compile that ends first is tried again with a larger source.
TEST(StagingTest, AnInterruptedCompileRemovesItsStagingAndLeavesTheOutput) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    TempDir scratch;
    WriteFile(tmp.File("small.json"), kSource);
    ASSERT_EQ(Tool({"compile", tmp.File("small.json"), "-o", tmp.File("out")}, scratch).status, 0);
    auto before = Tree(tmp.File("out"));
    bool interrupted = false;
    for (int rules = 20000; !interrupted && rules <= 320000; rules *= 2) {
      WriteFile(tmp.File("large.json"), LargeSource(rules));
      const testing::StartedProgram compile = testing::StartProgram(
          kTool, {"compile", tmp.File("large.json"), "-o", tmp.File("out")}, scratch.path());
      ASSERT_GT(compile.pid, 0);
      while (Running(compile.pid) && NamesIn(tmp.path(), ".out.zelt-compile.").empty()) {
        usleep(200);
      }
      kill(compile.pid, sig);
      const ProgramRun run = testing::WaitProgram(compile);
      if (run.status == 0) {
        // Written before the signal came: the small set goes back in place for the next try.
        ASSERT_EQ(Tool({"compile", tmp.File("small.json"), "-o", tmp.File("out")}, scratch).status, 0);
        before = Tree(tmp.File("out"));
        continue;
      }
      EXPECT_EQ(run.signal, sig) << run.err;
      interrupted = run.signal == sig;
      EXPECT_EQ(NamesIn(tmp.path(), ".zelt-compile."), std::vector<std::string>{});
      EXPECT_EQ(Tree(tmp.File("out")), before);
    }
    EXPECT_TRUE(interrupted) << "every compile ended before its signal";
  }
}

}  // namespace
}  // namespace zelt::rules
