#include "rules/install_commit.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rules/install_addresses.h"
#include "rules/install_set.h"
#include "rules/staging.h"
#include "util/raii.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;

// A step the system refused for want of rights (EACCES, EPERM) on `path`.
class NoRights : public InstallError {
 public:
  NoRights(const std::string &message, std::string path)
      : InstallError(message), path_(std::move(path)) {}
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

[[noreturn]] void Fail(const std::string &path, const std::string &what) {
  const int error = errno;
  const std::string message = path + ": " + what + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) throw NoRights(message, path);
  throw InstallError(message);
}

// What an install that may not write under `base` is told: whose rights it needs. The staging
// file that was refused means nothing to the user, so it is not named. A base that does not
// exist yet is made in its nearest existing ancestor, whose owner is named then.
std::string NeedsOwnersRights(const std::string &base) {
  fs::path at = fs::absolute(base).lexically_normal();
  struct stat st = {};
  while (stat(at.c_str(), &st) != 0 && at.has_relative_path()) at = at.parent_path();
  const struct passwd *owner = getpwuid(st.st_uid);
  const std::string name = owner != nullptr ? owner->pw_name : "uid " + std::to_string(st.st_uid);
  return base + ": no permission to install here: the installed base can be changed with the "
                "rights of its owner only (" + name + "); run zelt_rules install as " + name +
         (name == "root" ? " (for example through sudo)" : " or as root");
}

bool WithinBase(const std::string &path, const std::string &base) {
  const fs::path rel = fs::absolute(path).lexically_normal().lexically_relative(
      fs::absolute(base).lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

std::string Parent(const std::string &path) { return fs::path(path).parent_path().string(); }

// =============================================================================================
// Staging
// =============================================================================================

// A file written beside its final name, and what it becomes.
struct StagedFile {
  std::string temp;   // absolute path of the temporary
  std::string final;  // absolute path it is renamed to
  bool main = false;  // part of the main database or the exclusion list (its time is the set's)
  bool in_script_dir = false;  // in the staged script rules directory, which moves as a whole
  bool last = false;  // the set file: renamed after every other change of the commit
};

// The name of a staging file or directory of this process: kInstallStagingPrefix, the
// process id, then what it is.
std::string StagingName(const std::string &what) {
  return std::string(kInstallStagingPrefix) + std::to_string(getpid()) + "." + what;
}

// The temporaries of one install, removed unless they were renamed, and removed by the
// interrupt handler (rules/staging.h) when the process is interrupted before that. Each is
// registered before it is made.
class Staging {
 public:
  Staging() = default;
  Staging(const Staging &) = delete;
  Staging &operator=(const Staging &) = delete;
  ~Staging() {
    for (const StagedFile &f : files_) {
      if (f.in_script_dir) continue;
      unlink(f.temp.c_str());
      ForgetOnInterrupt(f.temp);
    }
    if (!script_dir_.empty()) {
      std::error_code ec;
      fs::remove_all(script_dir_, ec);
      ForgetOnInterrupt(script_dir_);
    }
  }

  // The new script rules directory, made whole under a temporary name in the base directory.
  const std::string &script_dir() const { return script_dir_; }
  void SetScriptDir(const std::string &dir) {
    if (!script_dir_.empty()) ForgetOnInterrupt(script_dir_);
    if (!dir.empty()) RemoveOnInterrupt(dir);
    script_dir_ = dir;
  }

  // A file of the staged script rules directory, at its name there.
  StagedFile &AddToScriptDir(const std::string &final, bool main) {
    const std::string temp = script_dir_ + "/" + fs::path(final).filename().string();
    files_.push_back({temp, final, main, true});
    return files_.back();
  }

  // A new temporary beside `final`; the loader never reads its name.
  StagedFile &Add(const std::string &final, bool main) {
    const fs::path p(final);
    const std::string temp =
        (p.parent_path() / StagingName(std::to_string(files_.size()) + "." + p.filename().string()))
            .string();
    RemoveOnInterrupt(temp);
    files_.push_back({temp, final, main});
    return files_.back();
  }

  std::vector<StagedFile> &files() { return files_; }

  // After the renames nothing is left to remove.
  void Committed() {
    for (const StagedFile &f : files_) {
      if (!f.in_script_dir) ForgetOnInterrupt(f.temp);
    }
    if (!script_dir_.empty()) ForgetOnInterrupt(script_dir_);
    files_.clear();
    script_dir_.clear();
  }

 private:
  std::vector<StagedFile> files_;
  std::string script_dir_;
};

void SyncFd(int fd, const std::string &path) {
  if (fsync(fd) != 0) Fail(path, "fsync");
}

void SyncPath(const std::string &path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) Fail(path, "open");
  SyncFd(fd.get(), path);
}

void CopyFile(const std::string &from, const std::string &to) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) Fail(from, "open");
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out.valid()) Fail(to, "create");
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = read(in.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(from, "read");
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(out.get(), buf + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) Fail(to, "write");
      done += put;
    }
  }
  SyncFd(out.get(), to);
}

void MakeDirectories(const std::string &dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    errno = ec.value();
    Fail(dir, "cannot be made");
  }
}

// The twin of the staged arena dump `dump`, converted at a range of its own, which stays
// reserved until the install ends.
void StageMappedTwin(const std::string &dump, const std::string &twin, MappedTwinMaker *twins) {
  if (!twins->Make(dump, twin)) {
    throw InstallError(twin + ": the mapped form cannot be made from " + dump);
  }
  SyncPath(twin);
}

std::string ScriptDirPath(const std::string &base) {
  std::string dir = base + "/" + layout::kScriptRulesDir;
  dir.pop_back();  // the layout's name ends with '/'
  return dir;
}

bool InScriptDir(const SetFile &f) {
  return f.kind == SetFileKind::kScriptRules || f.kind == SetFileKind::kScriptIndex;
}

// The new script rules directory, empty but for its generation file (one that holds no rules
// still replaces the old one).
void StageScriptDir(const std::string &base, Staging *staging) {
  const std::string dir = base + "/" + StagingName("scripts");
  staging->SetScriptDir(dir);
  if (mkdir(dir.c_str(), 0755) != 0) {
    const int saved = errno;
    staging->SetScriptDir("");  // not made: nothing of it to remove
    errno = saved;
    Fail(dir, "mkdir");
  }
  const std::string generation = dir + "/" + layout::kScriptRulesGenerationLock;
  UniqueFd fd(open(generation.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) Fail(generation, "create");
  SyncFd(fd.get(), generation);
}

void StageAll(const std::vector<SetFile> &set, const std::string &dir, const std::string &base,
              Staging *staging) {
  MappedTwinMaker twins;
  for (const std::string &rel : InstalledSetFiles(base)) {
    AddressRange range;
    if (RecordedRange(base + "/" + rel, &range)) twins.Avoid(range);
  }
  StageScriptDir(base, staging);
  for (const SetFile &f : set) {
    const bool main = f.kind == SetFileKind::kRules || f.kind == SetFileKind::kCombined ||
                      f.kind == SetFileKind::kExclusionList;
    const bool scripts = InScriptDir(f);
    const std::string final = base + "/" + f.relative;
    if (!scripts) MakeDirectories(Parent(final));
    auto add = [&](const std::string &path) -> StagedFile & {
      return scripts ? staging->AddToScriptDir(path, main) : staging->Add(path, main);
    };
    // The twin is renamed first: it comes first among the staged files.
    StagedFile *twin = f.mapped.empty() ? nullptr : &add(base + "/" + f.mapped);
    const std::string twin_temp = twin == nullptr ? std::string() : twin->temp;
    const std::string temp = add(final).temp;
    CopyFile(dir + "/" + f.relative, temp);
    if (!twin_temp.empty()) StageMappedTwin(temp, twin_temp, &twins);
  }
  SyncPath(staging->script_dir());
}

// =============================================================================================
// Commit
// =============================================================================================

// An exclusive lock on the whole of base/name, created when missing; the descriptor holds it
// until it is closed.
int LockExclusive(const std::string &base, const char *name) {
  const std::string path = base + "/" + name;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) Fail(path, "open");
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  while (fcntl(fd, F_SETLKW, &lock) != 0) {
    if (errno != EINTR) {
      const int saved = errno;
      close(fd);
      errno = saved;
      Fail(path, "lock");
    }
  }
  return fd;
}

bool IsMainDatabase(const std::string &rel) {
  const std::string name = fs::path(rel).filename().string();
  return IsSetFileName(rel) && (name == ".rules" || name == ".rulesdump" || name == ".rules.v2");
}

// The time of the new main database and exclusion list: now, or one second after the latest
// main database or exclusion list file installed, whichever is later (the database loader
// compares whole seconds; the exclusion list is read again only when its time is later than
// that of the copy a process holds).
time_t SetTime(const std::string &base, const std::vector<std::string> &installed) {
  time_t t = std::time(nullptr);
  for (const std::string &rel : installed) {
    struct stat st;
    if ((IsMainDatabase(rel) || rel == layout::kExcludeListFile) &&
        stat((base + "/" + rel).c_str(), &st) == 0) {
      t = std::max(t, st.st_mtim.tv_sec + 1);
    }
  }
  return t;
}

void SetTimes(const std::vector<StagedFile> &files, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  for (const StagedFile &f : files) {
    if (f.main && utimensat(AT_FDCWD, f.temp.c_str(), times, 0) != 0) Fail(f.temp, "utimensat");
  }
}

// Removes the files of the old set that the new one does not have, main database first. The
// script rules directory was replaced whole.
void RemoveStale(const std::string &base, const std::vector<std::string> &installed,
                 const std::set<std::string> &kept) {
  std::vector<std::string> stale;
  for (const std::string &rel : installed) {
    if (!kept.count(base + "/" + rel) && !rel.starts_with(layout::kScriptRulesDir)) {
      stale.push_back(rel);
    }
  }
  std::stable_partition(stale.begin(), stale.end(), IsMainDatabase);
  for (const std::string &rel : stale) {
    const std::string path = base + "/" + rel;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail(path, "unlink");
  }
}

constexpr char kRetiredPrefix[] = ".zelt-retired.";

// A name in the base directory for a script rules directory that no longer is the installed
// one but may still be read.
std::string RetiredName(const std::string &base) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return base + "/" + kRetiredPrefix + std::to_string(now.tv_sec) + "." +
         std::to_string(now.tv_nsec) + "." + std::to_string(getpid());
}

// Puts the staged script rules directory in place of the installed one in one step, so that a
// loader opens either the old directory or the new one; the old one is kept under a retired
// name for the processes that still read it.
void ExchangeScriptDir(const std::string &base, const std::string &staged) {
  const std::string installed = ScriptDirPath(base);
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    if (rename(staged.c_str(), RetiredName(base).c_str()) != 0) Fail(staged, "rename");
    return;
  }
  if (errno == ENOENT) {
    if (rename(staged.c_str(), installed.c_str()) != 0) Fail(installed, "rename");
    return;
  }
  if (errno != EINVAL && errno != ENOSYS) Fail(installed, "exchange");
  // A file system without the exchange: two renames, both under the exclusive lock, which
  // every locked load waits for.
  if (rename(installed.c_str(), RetiredName(base).c_str()) != 0) Fail(installed, "rename");
  if (rename(staged.c_str(), installed.c_str()) != 0) Fail(installed, "rename");
}

// =============================================================================================
// The set file
// =============================================================================================

constexpr char kSerialPrefix[] = "serial ";

// The serial the set file at path carries on its first line ("serial N"), or 0 when the file is
// missing, unreadable or of another form.
uint64_t InstalledSerial(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || !line.starts_with(kSerialPrefix)) return 0;
  const std::string digits = line.substr(sizeof kSerialPrefix - 1);
  if (digits.empty() || digits.size() > 19 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoull(digits);
}

// Stages the set file of this install: the serial of the one in place plus one. Made under the
// set lock, so that two installs never write the same serial.
void StageSetFile(const std::string &base, Staging *staging) {
  const std::string final = base + "/" + layout::kSetFile;
  StagedFile &f = staging->Add(final, false);
  f.last = true;
  const std::string temp = f.temp;
  const std::string text = kSerialPrefix + std::to_string(InstalledSerial(final) + 1) + "\n";
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) Fail(temp, "create");
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Fail(temp, "write");
  }
  SyncFd(fd.get(), temp);
}

// =============================================================================================
// Commit
// =============================================================================================

// The set lock, which every load holds shared from start to end, then the lock file, which
// readers hold shared while they restore a ".rules" (without it the loader cannot read a
// ".rules" at all, so it is created when missing). The set file is renamed last, after the
// stale files are gone: a host that sees it change and loads (waiting for the set lock) finds
// the whole new set.
void Commit(const std::string &base, Staging *staging) {
  UniqueFd set_lock(LockExclusive(base, layout::kSetLockFile));
  UniqueFd lock(LockExclusive(base, kInstallLockFile));
  // Until here an interrupt removes the staging and leaves the installed set as it was; from
  // here on the set changes, and a set left half renamed would be neither: the renames run to
  // their end, and a signal that comes meanwhile ends the process afterwards.
  DeferInterrupts defer;
  const std::vector<std::string> installed = InstalledSetFiles(base);
  SetTimes(staging->files(), SetTime(base, installed));
  StageSetFile(base, staging);
  ExchangeScriptDir(base, staging->script_dir());
  std::set<std::string> kept;
  std::set<std::string> dirs = {base};
  for (const StagedFile &f : staging->files()) {
    if (f.last) continue;
    if (!f.in_script_dir && rename(f.temp.c_str(), f.final.c_str()) != 0) Fail(f.final, "rename");
    kept.insert(f.final);
    if (!f.in_script_dir) dirs.insert(Parent(f.final));
  }
  RemoveStale(base, installed, kept);
  for (const StagedFile &f : staging->files()) {
    if (f.last && rename(f.temp.c_str(), f.final.c_str()) != 0) Fail(f.final, "rename");
  }
  staging->Committed();
  for (const std::string &dir : dirs) SyncPath(dir);
}

// Removes every retired script rules directory that no process reads any more: one whose
// generation file this process can lock exclusively (readers hold it shared for as long as
// they keep the directory), or which has none. A directory still read is left for a later
// install.
void RemoveUnreadRetired(const std::string &base) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kRetiredPrefix) || !entry.is_directory(ec)) continue;
    const std::string generation = entry.path().string() + "/" + layout::kScriptRulesGenerationLock;
    UniqueFd fd(open(generation.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.valid()) {
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) continue;
    }
    // The lock is held while the directory is removed: a reader that opened the directory
    // earlier but has not locked it yet finds the lock taken and keeps nothing of it.
    fs::remove_all(entry.path(), ec);
  }
}

// Removes the staging that installs which are gone left in the directories an install stages
// in: the base directory and those of the layout that hold set files.
void RemoveDeadStaging(const std::string &base) {
  rules::RemoveDeadStaging(base, kInstallStagingPrefix, /*directories=*/true);
  for (const char *dir : {layout::kApplicationsDir, layout::kVersionedDir}) {
    rules::RemoveDeadStaging(base + "/" + dir, kInstallStagingPrefix, /*directories=*/false);
  }
}

}  // namespace

void InstallSet(const std::string &dir, const std::string &base) {
  const std::vector<SetFile> set = ReadCompiledSet(dir);
  std::error_code ec;
  if (fs::exists(base, ec) && fs::equivalent(dir, base, ec)) {
    throw InstallError(dir + ": the set is already the base directory");
  }
  // Held until the install's last removal: another install on this base waits here, so that
  // no install walks the base while another stages or retires files in it.
  int installer = -1;
  try {
    MakeDirectories(base);
    installer = LockExclusive(base, layout::kInstallerLockFile);
  } catch (const NoRights &e) {
    if (WithinBase(e.path(), base)) throw InstallError(NeedsOwnersRights(base));
    throw;
  }
  UniqueFd installer_lock(installer);
  try {
    RemoveDeadStaging(base);
    Staging staging;
    StageAll(set, dir, base, &staging);
    Commit(base, &staging);
  } catch (const NoRights &e) {
    if (WithinBase(e.path(), base)) {
      throw InstallError(NeedsOwnersRights(base));
    }
    throw;
  }
  RemoveUnreadRetired(base);
}

}  // namespace zelt::rules
