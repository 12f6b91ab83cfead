// The output directory of `zelt_rules compile`: what it may replace, what it refuses, the
// marker it writes, and the address ranges its mapped twins record.
#include <sys/personality.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "rules/compile_command.h"
#include "rules/file_bytes.h"
#include "rules/install_set.h"
#include "testing/program_run.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;
using testing::ProgramOptions;
using testing::ProgramRun;
using testing::TempDir;

constexpr char kSource[] = R"({"format": 1, "db_sig": 3})";

// A source with per-script rules and an application whitelist: twins of three kinds.
constexpr char kScriptsSource[] = R"({
  "format": 1,
  "db_sig": 4,
  "func_dict": {"eval": {"call_code": "e"}, "fwrite": {"call_code": "w"}},
  "letter_map": {"e": "eval", "w": "fwrite"},
  "rules": [{"rule_id": 1, "prefix": "e|", "match_mode": 1}],
  "groups": [{"group_id": 0, "group_name": "general", "group_default": 1, "members": [1]}],
  "scripts": [
    {"key": "/www/a.php", "base": "a", "rules": [{"rule_id": 2, "first_char": "w", "match_mode": 2}]},
    {"key": "/www/b.php", "base": "b", "rules": [{"rule_id": 3, "first_char": "w", "match_mode": 2}]}
  ],
  "whitelists": [{"path": "applications/shop_rules_whitelist",
                  "entries": [{"name": "/www/shop.php", "ids": [1]}]}]
})";

ProgramRun Compile(const std::string &source, const std::string &out, const TempDir &scratch,
                   const ProgramOptions &options = {}) {
  return testing::RunProgram(std::string(ZELT_BUILD_DIR) + "/zelt_rules",
                             {"compile", source, "-o", out}, scratch.path(), options);
}

using testing::Tree;

std::vector<std::string> FilesUnder(const std::string &dir) {
  std::vector<std::string> files;
  for (const auto &[rel, what] : Tree(dir)) {
    if (what.starts_with("file:")) files.push_back(rel);
  }
  return files;
}

// =============================================================================================
// What -o may replace
// =============================================================================================

struct Refusal {
  const char *what;
  const char *out;   // relative to the test's directory
  const char *cwd;   // relative to the test's directory, empty: the test's own
  const char *source;  // relative to the test's directory
  const char *reason;  // in the message
};

// A directory of the user's is never replaced: not one that holds the source, not one with a
// file of its own, not through a symbolic link, not the current directory or one above it, not
// a compiled set that holds the source or the current directory. Each is refused with exit
// status 1 and a message that names the directory and what to do, and every file is as it was.
TEST(CompileOutputTest, ADirectoryThatIsNotACompiledSetIsRefusedAndLeftIntact) {
  const Refusal refusals[] = {
      {"the project holding the source", "project", "", "project/rules.json", "holds the source"},
      {"the project, by an absolute path, from inside it", "", "project", "project/rules.json",
       "holds the current directory"},
      {"the parent of the current directory", "project", "project/sub", "rules.json",
       "holds the current directory"},
      {"a directory with a file of the user's", "user", "", "rules.json",
       "not empty and not a compiled set"},
      {"a symbolic link to it", "link", "", "rules.json", "a symbolic link"},
      {"a symbolic link to the project", "project-link", "", "rules.json", "a symbolic link"},
      {"a compiled set holding the source", "set", "", "set/rules.json", "holds the source"},
      {"a compiled set, from inside it", "set", "set/sub", "rules.json",
       "holds the current directory"},
      {"a regular file", "rules.json", "", "rules.json", "not a directory"},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    TempDir scratch;
    WriteFile(dir.File("rules.json"), kSource);
    fs::create_directories(dir.File("project/sub"));
    WriteFile(dir.File("project/rules.json"), kSource);
    WriteFile(dir.File("project/notes.txt"), "the user's notes");
    WriteFile(dir.File("project/sub/data"), "more of the user's");
    fs::create_directories(dir.File("user"));
    WriteFile(dir.File("user/photo"), "a photo");
    fs::create_directory_symlink("user", dir.File("link"));
    fs::create_directory_symlink(dir.File("project"), dir.File("project-link"));
    ASSERT_EQ(Compile(dir.File("rules.json"), dir.File("set"), scratch).status, 0);
    WriteFile(dir.File("set/rules.json"), kSource);
    fs::create_directories(dir.File("set/sub"));
    const auto before = Tree(dir.path());

    const std::string out = *r.out == '\0' ? dir.File(r.cwd) : dir.File(r.out);
    ProgramOptions options;
    if (*r.cwd != '\0') options.cwd = dir.File(r.cwd);
    const ProgramRun run = Compile(dir.File(r.source), out, scratch, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(out + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(r.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was written; give a new or empty directory"), std::string::npos)
        << run.err;
    EXPECT_EQ(Tree(dir.path()), before);
  }
}

// A new directory, an empty one and a compiled set are written, each with the marker; the
// marked set is replaced whole.
TEST(CompileOutputTest, ANewOrEmptyDirectoryOrACompiledSetIsWrittenWithTheMarker) {
  TempDir dir;
  TempDir scratch;
  WriteFile(dir.File("rules.json"), kSource);
  fs::create_directories(dir.File("empty"));
  const std::vector<std::string> want = {".rules", ".rulesdump", kCompiledSetMarker};
  for (const char *out : {"new", "empty", "new"}) {
    SCOPED_TRACE(out);
    const ProgramRun run = Compile(dir.File("rules.json"), dir.File(out), scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FilesUnder(dir.File(out)), want);
    WriteFile(dir.File(out) + "/added", "replaced with the set");
  }
  EXPECT_EQ(FilesUnder(dir.File("empty")), (std::vector<std::string>{".rules", ".rulesdump",
                                                                      kCompiledSetMarker, "added"}));
  // Only the outputs beside the source: no staging left.
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "new", "rules.json"}));
}

// The marker is no file of a set: install neither takes it nor puts it under the base.
TEST(CompileOutputTest, TheMarkerIsNotInstalled) {
  TempDir dir;
  TempDir scratch;
  WriteFile(dir.File("rules.json"), kScriptsSource);
  ASSERT_EQ(Compile(dir.File("rules.json"), dir.File("out"), scratch).status, 0);
  ASSERT_TRUE(fs::is_regular_file(dir.File("out") + "/" + kCompiledSetMarker));
  for (const SetFile &f : ReadCompiledSet(dir.File("out"))) {
    EXPECT_NE(fs::path(f.relative).filename(), kCompiledSetMarker) << f.relative;
  }
  const ProgramRun run = testing::RunProgram(std::string(ZELT_BUILD_DIR) + "/zelt_rules",
                                             {"install", dir.File("out"), "--to", dir.File("base")},
                                             scratch.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir.File("base/.rules")));
  for (const auto &[rel, what] : Tree(dir.File("base"))) {
    EXPECT_NE(fs::path(rel).filename(), kCompiledSetMarker) << rel;
  }
}

// =============================================================================================
// The ranges of the mapped twins
// =============================================================================================

struct Range {
  std::string file;
  uint64_t start, end;
};

// The range each mapped twin under dir records in its header.
std::vector<Range> TwinRanges(const std::string &dir) {
  std::vector<Range> ranges;
  for (const std::string &rel : FilesUnder(dir)) {
    if (!rel.ends_with("dump")) continue;
    const std::string bytes = ReadFile(dir + "/" + rel);
    if (bytes.size() < BRP_MMAP_DUMP_HEADER_SIZE) {
      ADD_FAILURE() << rel << ": shorter than a mapped dump header";
      continue;
    }
    const uint64_t at = DecodeFixed64(bytes.data() + offsetof(mmapdumpfile, mmap_ptr));
    const uint64_t size = DecodeFixed64(bytes.data() + offsetof(mmapdumpfile, header_size)) +
                          DecodeFixed64(bytes.data() + offsetof(mmapdumpfile, data_size));
    ranges.push_back({dir + "/" + rel, at, at + size});
  }
  return ranges;
}

bool AddressesAreRandomised() {
  const std::string setting = ReadFile("/proc/sys/kernel/randomize_va_space");
  return !setting.starts_with("0") && (personality(0xffffffff) & ADDR_NO_RANDOMIZE) == 0;
}

// Each compile records the ranges its own converter chose, as install does: the twins of a set
// are apart from each other, none lies where the tests place theirs, and two compiles (two
// processes, each choosing in its own address space) do not record the same ranges.
TEST(CompileOutputTest, TwoCompilesOfDifferentSetsRecordRangesTheirConverterChose) {
  TempDir dir;
  TempDir scratch;
  WriteFile(dir.File("scripts.json"), kScriptsSource);
  ASSERT_EQ(Compile(dir.File("scripts.json"), dir.File("a"), scratch).status, 0);
  ASSERT_EQ(Compile(std::string(ZELT_SOURCE_DIR) + "/demo/sample.json", dir.File("b"), scratch).status, 0);
  const std::vector<Range> a = TwinRanges(dir.File("a"));
  const std::vector<Range> b = TwinRanges(dir.File("b"));
  ASSERT_EQ(a.size(), 4u);  // .rulesdump, the index and two scripts
  ASSERT_GE(b.size(), 1u);
  auto disjoint = [](const Range &x, const Range &y) { return x.end <= y.start || y.end <= x.start; };
  for (const std::vector<Range> *set : {&a, &b}) {
    for (size_t i = 0; i < set->size(); ++i) {
      const Range &r = (*set)[i];
      EXPECT_NE(r.start, 0u) << r.file;
      EXPECT_FALSE(testing::InQuietRanges(r.start)) << r.file << " lies in the tests' ranges";
      for (size_t j = i + 1; j < set->size(); ++j) {
        EXPECT_TRUE(disjoint(r, (*set)[j])) << r.file << " and " << (*set)[j].file;
      }
    }
  }
  if (!AddressesAreRandomised()) GTEST_SKIP() << "address space layout randomisation is off";
  for (const Range &x : a) {
    for (const Range &y : b) EXPECT_TRUE(disjoint(x, y)) << x.file << " and " << y.file;
  }
}

}  // namespace
}  // namespace zelt::rules
