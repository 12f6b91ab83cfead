// zelt_rules package DIR --name NAME --version VERSION [-o OUTDIR] [--maintainer TEXT]
//
// The package is laid out in a staging directory inside OUTDIR and built there by dpkg-deb;
// the finished .deb is renamed to its name, so that OUTDIR never holds a partial package. The
// staging is named as rules/staging.h names it (".zelt-package.<pid>.*"): an interrupt removes
// it, and a later package into OUTDIR removes what a process that is gone left.
// Every file and directory of the tree gets the same modification time (SOURCE_DATE_EPOCH, or
// the time the set was compiled: the mtime of its .zelt-compiled) and fixed modes, and dpkg-deb
// writes root as owner: the same set and version give the same bytes.
#include "rules/package_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/compile_command.h"
#include "rules/staging.h"

#ifndef ZELT_VERSION_STRING
#error "ZELT_VERSION_STRING is set by the build"
#endif

extern char **environ;

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;

constexpr char kSetsRoot[] = "/usr/share/zelt-rules/";
constexpr char kPackageStagingPrefix[] = ".zelt-package.";
// A placeholder: a site names itself with --maintainer.
constexpr char kDefaultMaintainer[] = "zelt rule set maintainers <zelt-rules@example.com>";

int Usage() {
  std::fputs("usage: zelt_rules package DIR --name NAME --version VERSION [-o OUTDIR] "
             "[--maintainer TEXT]\n"
             "  writes OUTDIR/zelt-rules-NAME_VERSION_all.deb (default OUTDIR: .), a Debian\n"
             "  package that installs the compiled set in DIR when it is configured\n",
             stderr);
  return 2;
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// Runs argv (looked up in PATH) with extra environment entries; stdout to out_path when given.
// Returns the exit status, or -1 when it could not run or was killed.
int Run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env,
        const char *out_path = nullptr) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings(extra_env);
  for (char **e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string &x : extra_env) {
      if (std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(*e);
  }
  std::vector<char *> envp;
  for (std::string &e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_path != nullptr) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path,
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const fs::path &path, const std::string &text, fs::perms mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  fs::permissions(path, mode);
}

// The time every entry of the package carries.
long long PackageTime(const fs::path &set_dir) {
  const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch != nullptr && *epoch != '\0') {
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(epoch, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) {
      throw std::runtime_error(std::string("SOURCE_DATE_EPOCH is \"") + epoch +
                               "\", not a number of seconds");
    }
    return value;
  }
  struct stat st;
  if (stat((set_dir / kCompiledSetMarker).c_str(), &st) != 0) {
    throw std::runtime_error("cannot read " + (set_dir / kCompiledSetMarker).string());
  }
  return st.st_mtim.tv_sec;
}

// Copies the set's regular files and directories; anything else (a link, a device) refuses the
// set, since the package must hold what install would read. Returns the size in KiB as dpkg
// counts it (each file rounded up, one per directory).
unsigned long long CopySet(const fs::path &from, const fs::path &to) {
  unsigned long long kib = 1;
  fs::create_directories(to);
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_symlink()) {
      throw std::runtime_error(entry.path().string() + " is a symbolic link");
    } else if (entry.is_directory()) {
      fs::create_directory(target);
      fs::permissions(target, fs::perms(0755));
      ++kib;
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target);
      fs::permissions(target, fs::perms(0644));
      kib += (entry.file_size() + 1023) / 1024;
    } else {
      throw std::runtime_error(entry.path().string() + " is not a file or a directory");
    }
  }
  return kib;
}

void SetTimes(const fs::path &root, long long seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  std::vector<fs::path> paths{root};
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
    paths.push_back(entry.path());
  }
  for (const fs::path &p : paths) {
    if (utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("cannot set the time of " + p.string());
    }
  }
}

std::string Control(const std::string &name, const std::string &version,
                    const std::string &maintainer, unsigned long long kib) {
  return "Package: zelt-rules-" + name + "\nVersion: " + version +
         "\nArchitecture: all\nMaintainer: " + maintainer +
         "\nInstalled-Size: " + std::to_string(kib) +
         "\nDepends: zelt-tools (>= " ZELT_VERSION_STRING ")"
         "\nConflicts: zelt-rule-set\nReplaces: zelt-rule-set\nProvides: zelt-rule-set"
         "\nSection: misc\nPriority: optional"
         "\nDescription: zelt rule set " + name +
         "\n The compiled zelt rule set " + name + ", installed into the base directory"
         "\n /usr/share/zelt-php-opts/ with zelt_rules install when the package is"
         "\n configured; running PHP processes pick it up at their next request.\n";
}

// On configure (a first installation, an upgrade, or `dpkg --configure -a` after a failure) the
// set is installed through `zelt_rules install`, which checks it whole before touching the base:
// a refused set fails the configuration and leaves the installed set as it was. Removal leaves
// the installed set in place (the base keeps serving it), so there is no prerm or postrm.
// DPKG_ROOT (dpkg --root/--instdir) moves both the packaged set and the base;
// ZELT_RULES_PACKAGE_BASE, read by this script only, names another base (the tests use it).
std::string Postinst(const std::string &name) {
  return "#!/bin/sh\n"
         "set -e\n"
         "\n"
         "set_dir=${DPKG_ROOT:-}" + std::string(kSetsRoot) + name + "\n"
         "\n"
         "if [ \"$1\" = configure ]; then\n"
         "  if [ -n \"${ZELT_RULES_PACKAGE_BASE:-}\" ]; then\n"
         "    zelt_rules install \"$set_dir\" --to \"$ZELT_RULES_PACKAGE_BASE\"\n"
         "  elif [ -n \"${DPKG_ROOT:-}\" ]; then\n"
         "    zelt_rules install \"$set_dir\" --to \"$DPKG_ROOT/usr/share/zelt-php-opts\"\n"
         "  else\n"
         "    zelt_rules install \"$set_dir\"\n"
         "  fi\n"
         "fi\n"
         "\n"
         "exit 0\n";
}

std::string Copyright(const std::string &name, long long seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  return "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
         "Comment: The rule set " + name + ", packaged by zelt_rules package from a compiled\n"
         " set; its terms are those of whoever wrote the rule source.\n"
         "\n"
         "Files: *\n"
         "Copyright: " + std::to_string(tm.tm_year + 1900) + " the authors of the rule set " +
         name + "\n"
         "License: other\n"
         " The terms under which the rule set was given to its users.\n";
}

std::string Changelog(const std::string &name, const std::string &version,
                      const std::string &maintainer, long long seconds) {
  char date[64];
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return "zelt-rules-" + name + " (" + version + ") unstable; urgency=medium\n\n"
         "  * The compiled rule set " + name + " " + version + ".\n\n"
         " -- " + maintainer + "  " + date + "\n";
}

struct Options {
  const char *dir = nullptr;
  const char *name = nullptr;
  const char *version = nullptr;
  const char *out = ".";
  const char *maintainer = kDefaultMaintainer;
};

// Returns false on a usage error.
bool Parse(int argc, char **argv, Options &o) {
  bool out_given = false, maintainer_given = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const char **slot = nullptr;
    bool *given = nullptr;
    if (std::strcmp(arg, "--name") == 0) {
      slot = &o.name;
    } else if (std::strcmp(arg, "--version") == 0) {
      slot = &o.version;
    } else if (std::strcmp(arg, "-o") == 0) {
      slot = &o.out, given = &out_given;
    } else if (std::strcmp(arg, "--maintainer") == 0) {
      slot = &o.maintainer, given = &maintainer_given;
    }
    if (slot != nullptr) {
      const bool seen = given != nullptr ? *given : *slot != nullptr;
      if (seen || i + 1 >= argc || argv[i + 1][0] == '\0') return false;
      *slot = argv[++i];
      if (given != nullptr) *given = true;
    } else if (arg[0] == '-' || arg[0] == '\0' || o.dir != nullptr) {
      return false;
    } else {
      o.dir = arg;
    }
  }
  return o.dir != nullptr && o.name != nullptr && o.version != nullptr;
}

// Refuses what cannot become a package; returns the reason, or an empty string.
std::string Refusal(const Options &o) {
  if (!IsDebianPackageNamePart(o.name)) {
    return std::string("--name \"") + o.name +
           "\" is not part of a Debian package name: lower-case letters, digits, '+', '-' "
           "and '.', starting with a letter or a digit";
  }
  if (!IsDebianVersionWithoutEpoch(o.version)) {
    return std::string("--version \"") + o.version +
           "\" is not a Debian version: it starts with a digit and holds letters, digits, "
           "'.', '+', '~' and '-' (not at the end; no epoch)";
  }
  for (const char *c = o.maintainer; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') return "--maintainer must be one line";
  }
  const fs::path dir(o.dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::string(o.dir) + ": not a directory";
  if (!fs::is_regular_file(dir / kCompiledSetMarker, ec)) {
    return std::string(o.dir) + ": not a compiled set (no " + kCompiledSetMarker +
           "; make one with zelt_rules compile)";
  }
  if (!fs::is_directory(fs::path(o.out), ec)) return std::string(o.out) + ": not a directory";
  return "";
}

struct StagingDir {
  fs::path path;
  ~StagingDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
    ForgetOnInterrupt(path.string());
  }
};

void Build(const Options &o) {
  const std::string name = o.name, version = o.version, maintainer = o.maintainer;
  const std::string package = "zelt-rules-" + name;
  const fs::path out(o.out);
  const long long seconds = PackageTime(o.dir);

  RemoveDeadStaging(out.string(), kPackageStagingPrefix, true);
  std::string staging_name = (out / kPackageStagingPrefix).string() +
                             std::to_string(getpid()) + ".XXXXXX";
  {
    // Interrupts wait until the directory is registered for removal.
    const DeferInterrupts defer;
    if (mkdtemp(staging_name.data()) == nullptr) {
      throw std::runtime_error("cannot make a staging directory in " + out.string() + ": " +
                               std::strerror(errno));
    }
    RemoveOnInterrupt(staging_name);
  }
  StagingDir staging{staging_name};
  const fs::path root = staging.path / "root";
  fs::create_directories(root / "DEBIAN");
  unsigned long long kib = CopySet(o.dir, root / ("usr/share/zelt-rules/" + name));
  const fs::path doc = root / ("usr/share/doc/" + package);
  fs::create_directories(doc);
  WriteFile(doc / "copyright", Copyright(name, seconds), fs::perms(0644));
  WriteFile(staging.path / "changelog", Changelog(name, version, maintainer, seconds),
            fs::perms(0644));
  // A version with a Debian revision is that of a non-native package, whose changelog has
  // the name changelog.Debian.gz.
  const fs::path changelog_gz =
      doc / (version.find('-') != std::string::npos ? "changelog.Debian.gz" : "changelog.gz");
  if (Run({"gzip", "-9n", "-c", (staging.path / "changelog").string()}, {},
          changelog_gz.c_str()) != 0) {
    throw std::runtime_error("gzip failed");
  }
  fs::permissions(changelog_gz, fs::perms(0644));
  kib += 6;  // usr, share, doc, the package's doc directory and its two small files
  for (const fs::path &d : {root / "usr", root / "usr/share", root / "usr/share/zelt-rules",
                            root / "usr/share/doc", doc, root / "DEBIAN"}) {
    fs::permissions(d, fs::perms(0755));
  }
  fs::permissions(root, fs::perms(0755));
  WriteFile(root / "DEBIAN/control", Control(name, version, maintainer, kib), fs::perms(0644));
  WriteFile(root / "DEBIAN/postinst", Postinst(name), fs::perms(0755));
  SetTimes(root, seconds);

  const std::string file = package + "_" + version + "_all.deb";
  const fs::path built = staging.path / file;
  const int rc = Run({"dpkg-deb", "--root-owner-group", "-Zxz", "--build", root.string(),
                      built.string()},
                     {"SOURCE_DATE_EPOCH=" + std::to_string(seconds)}, "/dev/null");
  if (rc != 0) {
    throw std::runtime_error(rc < 0 ? "cannot run dpkg-deb (install the dpkg package)"
                                    : "dpkg-deb failed with status " + std::to_string(rc));
  }
  fs::rename(built, out / file);
  std::printf("%s\n", (out / file).c_str());
}

}  // namespace

bool IsDebianPackageNamePart(std::string_view name) {
  if (name.empty() || !IsLowerAlnum(name[0])) return false;
  for (char c : name) {
    if (!IsLowerAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsDebianVersionWithoutEpoch(std::string_view version) {
  if (version.empty() || version[0] < '0' || version[0] > '9' || version.back() == '-') {
    return false;
  }
  for (char c : version) {
    if (!IsAlnum(c) && c != '.' && c != '+' && c != '~' && c != '-') return false;
  }
  return true;
}

int RunPackage(int argc, char **argv) {
  Options o;
  if (!Parse(argc, argv, o)) return Usage();
  const std::string refusal = Refusal(o);
  if (!refusal.empty()) {
    std::fprintf(stderr, "zelt_rules: package: %s\n", refusal.c_str());
    return 1;
  }
  try {
    Build(o);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zelt_rules: package: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace zelt::rules
