// What the rules tool tells its user when a file, a directory or a right is missing, run as the
// user runs it: the zelt_rules program in a process of its own, its standard error read whole.
// Cases that depend on file permissions run without root's rights (see RunProgram), so that
// they hold as well when the tests run as root.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rules/file_bytes.h"
#include "testing/program_run.h"
#include "testing/temp_dir.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;
using zelt::testing::ProgramOptions;
using zelt::testing::ProgramRun;
using zelt::testing::RunProgram;

const std::string kTool = std::string(ZELT_BUILD_DIR) + "/zelt_rules";

enum class Privileges { kInherited, kUnprivileged };

// zelt_rules with `args`; without root's rights when asked (see ProgramOptions::unprivileged).
ProgramRun RunTool(const std::vector<std::string> &args, const std::string &scratch,
                   Privileges privileges = Privileges::kInherited) {
  ProgramOptions options;
  options.unprivileged = privileges == Privileges::kUnprivileged;
  return RunProgram(kTool, args, scratch, options);
}

constexpr const char *kSource = R"({"format": 1, "rules": [{"rule_id": 1, "prefix": "e|"}],
  "groups": [{"group_id": 0, "group_default": 1, "members": [1]}]})";

// A combined database whose chain mask needs bit 100, with the default of one word per set.
constexpr const char *kMaskPastStateWords = R"({"format": 1, "combined": {
  "scanners": [{"name": "flow", "patterns": [{"expression": "e\\|", "id": 20}]}],
  "function_rules": [{"name": "eval", "letter": "e", "function_flags": [1, 4],
    "flow_scanner": "flow", "chains": [{"chain_id": 30001, "mask": {"bits": [20, 100]}}]}]}})";

// The scratch directory, open to every user: an unprivileged run reaches its files, and only
// the permissions a case sets up decide what it may do.
class UserMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    WriteFile(Path("rules.json"), kSource);
    WriteFile(Path("format_text.json"), R"({"format": "1"})");
    WriteFile(Path("syntax.json"), "{\"format\": 1,\n");
    WriteFile(Path("state_words.json"), kMaskPastStateWords);
    WriteFile(Path("unreadable.json"), kSource);
    ASSERT_EQ(chmod(Path("unreadable.json").c_str(), 0), 0);
    fs::create_directory(Path("source_dir"));
    WriteFile(Path("plain"), "a regular file\n");
    fs::create_directory(Path("read_only"));
    ASSERT_EQ(chmod(Path("read_only").c_str(), 0555), 0);
    const ProgramRun compiled = RunTool({"compile", Path("rules.json"), "-o", Path("set")},
                                        scratch_.path());
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    // Not writable by the unprivileged run, whether that is nobody or the owner itself.
    fs::create_directory(Path("base"));
    ASSERT_EQ(chmod(Path("base").c_str(), 0555), 0);
  }

  std::string Path(const std::string &name) const { return dir_.File(name); }

  zelt::testing::TempDir dir_;
  zelt::testing::TempDir scratch_;  // the runs' standard output and error
};

// The name of the user the test runs as, who owns the scratch files.
std::string OwnName() {
  const struct passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(geteuid());
}

struct MessageCase {
  const char *what;
  std::vector<std::string> args;  // after zelt_rules; "@name" is the scratch file `name`
  Privileges privileges;
  std::vector<std::string> present;  // fragments of standard error ("@name" as in args)
  std::vector<std::string> absent;
};

TEST_F(UserMessagesTest, EachFaultIsToldWithItsCause) {
  constexpr Privileges kAsUser = Privileges::kInherited;
  constexpr Privileges kUnprivileged = Privileges::kUnprivileged;
  const MessageCase cases[] = {
      {"missing source",
       {"compile", "@absent.json", "-o", "@out"},
       kAsUser,
       {"zelt_rules: @absent.json: ", "No such file or directory"},
       {}},
      {"source without read permission",
       {"compile", "@unreadable.json", "-o", "@out"},
       kUnprivileged,
       {"zelt_rules: @unreadable.json: ", "Permission denied"},
       {}},
      {"a directory as the source",
       {"compile", "@source_dir", "-o", "@out"},
       kAsUser,
       {"zelt_rules: @source_dir: ", "is a directory"},
       {"JSON", "parse error"}},
      {"format given as a text",
       {"compile", "@format_text.json", "-o", "@out"},
       kAsUser,
       {"zelt_rules: @format_text.json: /format: integer expected"},
       {}},
      {"syntax error",
       {"compile", "@syntax.json", "-o", "@out"},
       kAsUser,
       {"zelt_rules: @syntax.json: not a JSON document: parse error at line 2"},
       {"json.exception", "[json."}},
      {"output under a regular file",
       {"compile", "@rules.json", "-o", "@plain/out"},
       kAsUser,
       {"output directory @plain/out", "Not a directory"},
       {"zelt_rules: @rules.json"}},
      {"output in a directory without write permission",
       {"compile", "@rules.json", "-o", "@read_only/out"},
       kUnprivileged,
       {"output directory @read_only/out", "Permission denied"},
       {"zelt_rules: @rules.json"}},
      {"mask past state_words",
       {"compile", "@state_words.json", "-o", "@out"},
       kAsUser,
       {"/combined/function_rules/0/chains/0/mask: ", "raise \"state_words\" to 2"},
       {}},
      {"install without the base owner's rights",
       {"install", "@set", "--to", "@base"},
       kUnprivileged,
       {"zelt_rules: install: @base: ", "rights of its owner", "(" + OwnName() + ")"},
       {".zelt-install", "@base/"}},
      {"install into a base to be made where its user may not write",
       {"install", "@set", "--to", "@read_only/base"},
       kUnprivileged,
       {"zelt_rules: install: @read_only/base: ", "rights of its owner"},
       {".zelt-install", "@read_only/base/"}},
      {"install into a base under a regular file",
       {"install", "@set", "--to", "@plain/base"},
       kAsUser,
       {"zelt_rules: install: @plain/base", "Not a directory"},
       {"rights of its owner"}},
  };
  auto expand = [this](const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '@') {
        out += s[i];
        continue;
      }
      const size_t end = s.find_first_of(": /", i);
      const std::string name = s.substr(i + 1, end == std::string::npos ? end : end - i - 1);
      out += Path(name);
      i += name.size();
    }
    return out;
  };
  for (const MessageCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(expand(a));
    const ProgramRun run = RunTool(args, scratch_.path(), c.privileges);
    if (run.status == zelt::testing::kCannotDropPrivileges) {
      GTEST_SKIP() << "this root process cannot become the user nobody (setuid refused)";
    }
    EXPECT_EQ(run.status, 1) << run.err;
    for (const std::string &fragment : c.present) {
      EXPECT_NE(run.err.find(expand(fragment)), std::string::npos)
          << "no \"" << expand(fragment) << "\" in: " << run.err;
    }
    for (const std::string &fragment : c.absent) {
      EXPECT_EQ(run.err.find(expand(fragment)), std::string::npos)
          << "\"" << expand(fragment) << "\" in: " << run.err;
    }
    EXPECT_FALSE(fs::exists(Path("out")));
  }
  EXPECT_TRUE(fs::is_empty(Path("base")));
}

}  // namespace
}  // namespace zelt::rules
