#include "rules/compile_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "rules/file_bytes.h"
#include "rules/json_reader.h"
#include "rules/rule_source.h"
#include "rules/staging.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;

constexpr const char *kUsage =
    "usage: zelt_rules compile SOURCE -o DIR\n"
    "  Reads the rule source SOURCE (JSON, \"format\": 1) and writes the rules database files\n"
    "  under DIR as the installed layout: .rules and .rulesdump, the per-script rules, the\n"
    "  whitelists, the exclusion list and .rules.v2 when the source has them. Nothing is\n"
    "  written when the source has a fault. DIR is replaced whole: it must not exist, be\n"
    "  empty, or be a set compile wrote (it holds .zelt-compiled).\n";

int Usage(const char *problem) {
  if (problem != nullptr) std::fprintf(stderr, "zelt_rules compile: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

constexpr char kMarkerText[] =
    "Written by zelt_rules compile. The next compile into this directory replaces it whole.\n";

fs::path ParentOf(const fs::path &path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The prefix of the staging directories of compile beside `out`; the process id follows
// (rules/staging.h).
std::string StagingPrefix(const fs::path &out) {
  return "." + out.filename().string() + ".zelt-compile.";
}

// A directory made beside another, removed with what it holds unless released, and by the
// interrupt handler when the process is interrupted first.
class StagingDir {
 public:
  explicit StagingDir(const fs::path &beside) {
    const fs::path parent = ParentOf(beside);
    std::string pattern =
        (parent / (StagingPrefix(beside) + std::to_string(getpid()) + ".XXXXXX")).string();
    {
      // Made and registered in one step: an interrupt between the two would leave it.
      DeferInterrupts defer;
      if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(parent.string() + ": cannot make a directory: " +
                                 std::strerror(errno));
      }
      RemoveOnInterrupt(pattern);
    }
    path_ = pattern;
    // mkdtemp makes the directory private; an installed set is readable by every reader.
    if (chmod(path_.c_str(), 0755) != 0) {
      throw std::runtime_error(path_ + ": " + std::strerror(errno));
    }
  }
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    ForgetOnInterrupt(path_);
  }
  StagingDir(const StagingDir &) = delete;
  StagingDir &operator=(const StagingDir &) = delete;

  const std::string &path() const { return path_; }
  // The directory was renamed away: nothing is left to remove.
  void Release() {
    ForgetOnInterrupt(path_);
    path_.clear();
  }

 private:
  std::string path_;
};

// "DIR: what it is: nothing was written; what to do".
[[noreturn]] void Refuse(const fs::path &out, const std::string &what, const std::string &how) {
  throw std::runtime_error(out.string() + ": " + what + ": nothing was written; " + how);
}

bool IsMarked(const fs::path &dir) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(dir / kCompiledSetMarker, ec));
}

// True when `path` is `dir` or lies below it; both canonical.
bool IsWithin(const fs::path &path, const fs::path &dir) {
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

// Refuses an `out` whose replacement would delete what is not a compiled set: what compile may
// replace is nothing, an empty directory, or a directory that holds the marker. A directory
// that holds the source or the current directory is refused even when marked: the marker may
// have been copied, and neither is ever part of a set.
void CheckReplaceable(const fs::path &out, const std::string &source_path) {
  constexpr const char *kElsewhere = "give a new or empty directory";
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(out, ec);
  if (!fs::exists(status)) return;
  if (fs::is_symlink(status)) Refuse(out, "a symbolic link", std::string(kElsewhere) + ", not a link");
  if (!fs::is_directory(status)) Refuse(out, "exists and is not a directory", kElsewhere);
  const fs::path dir = fs::canonical(out, ec);
  if (ec) Refuse(out, ec.message(), kElsewhere);
  const fs::path cwd = fs::current_path(ec);
  if (!ec && IsWithin(cwd, dir)) Refuse(out, "holds the current directory", kElsewhere);
  const fs::path source = fs::weakly_canonical(source_path, ec);
  if (!ec && IsWithin(source, dir)) Refuse(out, "holds the source " + source_path, kElsewhere);
  if (fs::is_empty(out, ec) || IsMarked(out)) return;
  Refuse(out, std::string("not empty and not a compiled set (it holds no ") + kCompiledSetMarker + ")",
         std::string(kElsewhere) + ", or remove this one yourself");
}

// Puts the finished directory `staged` at `out`. A missing or empty `out` is replaced by a
// rename; a marked one is exchanged with the staged one in one step (renameat2), so that
// `out` always holds a whole set, and the old set is removed with the staging directory. A
// rename that fails never falls back to the exchange: `out` may have been filled meanwhile.
void PutInPlace(StagingDir &staged, const fs::path &out) {
  DeferInterrupts defer;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(out, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    Refuse(out, "exists and is not a directory", "give a new or empty directory");
  }
  if (!fs::exists(status) || fs::is_empty(out, ec)) {
    if (std::rename(staged.path().c_str(), out.c_str()) != 0) {
      throw std::runtime_error(out.string() + ": cannot be replaced: " + std::strerror(errno));
    }
    staged.Release();
    return;
  }
  if (!IsMarked(out)) {
    Refuse(out, std::string("filled meanwhile and holds no ") + kCompiledSetMarker,
           "give a new or empty directory");
  }
  if (renameat2(AT_FDCWD, staged.path().c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) != 0) {
    throw std::runtime_error(out.string() + ": cannot be replaced: " + std::strerror(errno));
  }
}

}  // namespace

void CompileSourceFile(const std::string &source_path, const std::string &out_dir,
                       SourceWarnings *warnings) {
  const RuleSource source = ParseRuleSource(ReadFile(source_path));
  const CompiledSource compiled = CompileRuleSource(source);
  if (warnings != nullptr) *warnings = compiled.warnings;
  // "out/" names the directory "out": the staging directory goes beside it, not into it.
  fs::path out = fs::path(out_dir).lexically_normal();
  if (!out.has_filename()) out = out.parent_path();
  if (out.empty() || out == "." || out == ".." || out == "/") {
    throw std::runtime_error(out_dir + ": cannot be replaced by the compiled set");
  }
  CheckReplaceable(out, source_path);
  RemoveDeadStaging(ParentOf(out).string(), StagingPrefix(out), /*directories=*/true);
  StagingDir staged(out);
  WriteCompiledSource(compiled, staged.path());
  WriteFile(staged.path() + "/" + kCompiledSetMarker, kMarkerText);
  PutInPlace(staged, out);
}

int RunCompile(int argc, char **argv) {
  const char *source = nullptr;
  const char *out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "-o") {
      if (i + 1 == argc) return Usage("-o needs a directory");
      if (out != nullptr) return Usage("-o given twice");
      out = argv[++i];
    } else if (arg.starts_with("-")) {
      return Usage(("unknown option " + arg).c_str());
    } else if (source == nullptr) {
      source = argv[i];
    } else {
      return Usage("one SOURCE only");
    }
  }
  if (source == nullptr || out == nullptr) return Usage(nullptr);
  // The warnings of a source that passed its checks come first, also when the files could not
  // be written.
  SourceWarnings warnings;
  auto print_warnings = [&] {
    for (const SourceWarning &w : warnings) {
      std::fprintf(stderr, "zelt_rules: %s: %s\n", source, w.Text().c_str());
    }
  };
  try {
    CompileSourceFile(source, out, &warnings);
  } catch (const SourceError &e) {
    std::fprintf(stderr, "zelt_rules: %s: %s\n", source, e.what());
    return 1;
  } catch (const std::exception &e) {
    print_warnings();
    std::fprintf(stderr, "zelt_rules: %s: %s\n", source, e.what());
    return 1;
  }
  print_warnings();
  return 0;
}

}  // namespace zelt::rules
