#include "rules/compile_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "rules/file_bytes.h"
#include "rules/json_reader.h"
#include "rules/rule_source.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;

constexpr const char *kUsage =
    "usage: zelt_rules compile SOURCE -o DIR\n"
    "  Reads the rule source SOURCE (JSON, \"format\": 1) and writes the rules database files\n"
    "  under DIR as the installed layout: .rules and .rulesdump, the per-script rules, the\n"
    "  whitelists, the exclusion list and .rules.v2 when the source has them. Nothing is\n"
    "  written when the source has a fault.\n";

int Usage(const char *problem) {
  if (problem != nullptr) std::fprintf(stderr, "zelt_rules compile: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

// A fault of the output directory, not of the source: reported under the directory's name
// (what() is "output directory DIR: reason"), never as a place in the source.
class OutputError : public std::runtime_error {
 public:
  OutputError(const std::string &dir, const std::string &reason)
      : std::runtime_error("output directory " + dir + ": " + reason) {}
};

// A directory made beside another, removed with what it holds unless released.
class StagingDir {
 public:
  explicit StagingDir(const fs::path &beside) {
    const fs::path parent = beside.has_parent_path() ? beside.parent_path() : fs::path(".");
    std::string pattern = (parent / ("." + beside.filename().string() + ".new-XXXXXX")).string();
    // The set is written beside the output directory first: what the system refuses there is
    // the output directory's fault, and is reported as such.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw OutputError(beside.string(), std::string("cannot be written: ") +
                                             std::strerror(errno) + " (in " + parent.string() +
                                             ")");
    }
    path_ = pattern;
    // mkdtemp makes the directory private; an installed set is readable by every reader.
    if (chmod(path_.c_str(), 0755) != 0) {
      throw OutputError(beside.string(), std::string("cannot be written: ") + std::strerror(errno));
    }
  }
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingDir(const StagingDir &) = delete;
  StagingDir &operator=(const StagingDir &) = delete;

  const std::string &path() const { return path_; }
  // The directory was renamed away: nothing is left to remove.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Puts the finished directory `staged` at `out`. A missing or empty `out` is replaced by a
// rename; an existing one is exchanged with the staged one in one step (renameat2), so that
// `out` always holds a whole set, and the old set is removed with the staging directory.
void PutInPlace(StagingDir &staged, const std::string &out) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(out, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    throw OutputError(out, "exists and is not a directory");
  }
  if (!fs::exists(status) || fs::is_empty(out, ec)) {
    if (std::rename(staged.path().c_str(), out.c_str()) == 0) {
      staged.Release();
      return;
    }
  }
  if (renameat2(AT_FDCWD, staged.path().c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) != 0) {
    throw OutputError(out, std::string("cannot be replaced: ") + std::strerror(errno));
  }
}

}  // namespace

void CompileSourceFile(const std::string &source_path, const std::string &out_dir) {
  const RuleSource source = ParseRuleSource(ReadFile(source_path));
  const CompiledSource compiled = CompileRuleSource(source);
  // "out/" names the directory "out": the staging directory goes beside it, not into it.
  fs::path out = fs::path(out_dir).lexically_normal();
  if (!out.has_filename()) out = out.parent_path();
  if (out.empty() || out == "." || out == ".." || out == "/") {
    throw OutputError(out_dir, "cannot be replaced by the compiled set");
  }
  StagingDir staged(out);
  try {
    WriteCompiledSource(compiled, staged.path());
  } catch (const FileError &e) {
    throw OutputError(out.string(), "cannot be written: " + e.reason());
  }
  PutInPlace(staged, out.string());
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
  try {
    CompileSourceFile(source, out);
  } catch (const SourceError &e) {
    std::fprintf(stderr, "zelt_rules: %s: %s\n", source, e.what());
    return 1;
  } catch (const OutputError &e) {
    std::fprintf(stderr, "zelt_rules: compile: %s\n", e.what());
    return 1;
  } catch (const FileError &e) {
    // The source itself, which cannot be read: the message names it already.
    std::fprintf(stderr, "zelt_rules: %s\n", e.what());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zelt_rules: %s: %s\n", source, json::ParserMessage(e).c_str());
    return 1;
  }
  return 0;
}

}  // namespace zelt::rules
