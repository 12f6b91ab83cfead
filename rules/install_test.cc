// The install command against a temporary base directory: what the loader and the command read
// afterwards, the files it leaves, the sets it refuses, and loads that run while it installs.
#include "rules/install_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "database/combined_format.h"
#include "database/installed_layout.h"
#include "rules/compile_command.h"
#include "rules/file_bytes.h"
#include "rules/install_addresses.h"
#include "rules/install_set.h"
#include "rules/legacy_db_writer.h"
#include "rules/legacy_description.h"
#include "rules/whitelist_writer.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/chain.h"
#include "zelt/engine.h"
#include "zelt/params.h"
#include "zelt/loader.h"
#include "zelt/settings.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;
using zelt::rules::ReadFile;
using zelt::testing::TempDir;
using zelt::rules::WriteFile;

// =============================================================================================
// Two sets whose every answer differs
// =============================================================================================

// Each set answers four questions differently, so that one load's answers show which set each
// came from: the main database's verdict (chain id for "e|"), the rules whitelist (which script
// it exempts) and the per-script rules of /www/s.php (chain id for "w|").
constexpr char kSetA[] = R"json({
  "db_sig": 1,
  "func_dict": {"eval": {"call_code": "e", "marker": "+", "param_check": 0},
                "fwrite": {"call_code": "w", "marker": " ", "param_check": 0}},
  "letter_map": {"e": "eval", "w": "fwrite"},
  "rules": [{"rule_id": 10001, "rule_info": "eval (A)", "prefix": "e|", "match_mode": 1}],
  "groups": [{"group_id": 0, "group_name": "general", "group_default": 1, "members": [10001]}],
  "scripts": [
    {"key": "/www/s.php", "base": "s", "rules": [
      {"rule_id": 5001, "rule_info": "write (A)", "first_char": "w", "match_mode": 2}]},
    {"key": "/www/only_a.php", "base": "only_a", "rules": [
      {"rule_id": 5101, "rule_info": "write (A only)", "first_char": "w", "match_mode": 2}]}
  ],
  "whitelists": [
    {"path": "rules_whitelist", "version": 4,
     "entries": [{"name": "/www/wl_a.php", "ids": [10001]}]},
    {"path": "applications/shop_rules_whitelist", "version": 4,
     "entries": [{"name": "/www/shop.php", "ids": [10001]}]}
  ]
})json";

constexpr char kSetB[] = R"json({
  "db_sig": 2,
  "func_dict": {"eval": {"call_code": "e", "marker": "+", "param_check": 0},
                "fwrite": {"call_code": "w", "marker": " ", "param_check": 0}},
  "letter_map": {"e": "eval", "w": "fwrite"},
  "rules": [{"rule_id": 20002, "rule_info": "eval (B)", "prefix": "e|", "match_mode": 1}],
  "groups": [{"group_id": 0, "group_name": "general", "group_default": 1, "members": [20002]}],
  "scripts": [
    {"key": "/www/s.php", "base": "s", "rules": [
      {"rule_id": 6002, "rule_info": "write (B)", "first_char": "w", "match_mode": 2}]}
  ],
  "whitelists": [
    {"path": "rules_whitelist", "version": 4,
     "entries": [{"name": "/www/wl_b.php", "ids": [20002]}]}
  ]
})json";

struct Query {
  const char *function;
  const char *flow;
  const char *script;
};

// The questions, and each set's chain id for them.
constexpr std::array<Query, 4> kQueries = {{
    {"eval", "e|", "/www/x.php"},    // the main database
    {"eval", "e|", "/www/wl_a.php"},  // whitelisted in A only
    {"eval", "e|", "/www/wl_b.php"},  // whitelisted in B only
    {"fwrite", "w|", "/www/s.php"},   // the script's own rules
}};
using Answers = std::array<int, kQueries.size()>;
constexpr Answers kAnswersA = {10001, 0, 10001, 5001};
constexpr Answers kAnswersB = {20002, 20002, 0, 6002};

// A compiled set written by the legacy writer, with its mapped twins (which the installer
// does not take).
std::string WriteSet(const TempDir &tmp, const std::string &name, const char *json) {
  const std::string dir = tmp.File(name);
  zelt::testing::WriteLegacyFiles(zelt::rules::ParseLegacyDescription(json), dir);
  return dir;
}

// =============================================================================================
// Running the install and the command
// =============================================================================================

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// RunInstall with its stderr captured.
Outcome Install(std::initializer_list<std::string> args) {
  std::vector<std::string> strings = {"install"};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::fflush(stderr);
  const int saved = dup(2);
  // An anonymous file: the capture never appears in any directory.
  const int capture = memfd_create("install-stderr", 0);
  dup2(capture, 2);
  Outcome o;
  o.status = RunInstall(static_cast<int>(strings.size()), argv.data());
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  lseek(capture, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(capture, buf, sizeof buf)) > 0;) o.err.append(buf, static_cast<size_t>(n));
  close(capture);
  return o;
}

// zelt_flow_check FUNCTION FLOW SCRIPT with ZELT_OPTS_DIR=base.
Outcome FlowCheck(const std::string &base, const Query &q) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("ZELT_OPTS_DIR", base.c_str(), 1);
    const std::string program = std::string(ZELT_BUILD_DIR) + "/zelt_flow_check";
    execl(program.c_str(), program.c_str(), q.function, q.flow, q.script, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  Outcome o;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// The CHAIN_ID line of the command's output, or -1.
int ChainId(const Outcome &o) {
  const size_t at = o.out.find("CHAIN_ID: ");
  return o.status == 0 && at != std::string::npos ? std::atoi(o.out.c_str() + at + 10) : -1;
}

Answers CommandAnswers(const std::string &base) {
  Answers a{};
  for (size_t i = 0; i < kQueries.size(); ++i) a[i] = ChainId(FlowCheck(base, kQueries[i]));
  return a;
}

// Every answer of one load made in this process, through the library.
Answers LibraryAnswers() {
  Answers a{};
  for (size_t i = 0; i < kQueries.size(); ++i) {
    // The per-script cache answers by the source pointer: each query passes its own.
    zelt_set_cur_php_fname(kQueries[i].script, nullptr, 0);
    std::string flow = kQueries[i].flow;
    chain_result result;
    std::memset(&result, 0, sizeof result);
    zelt_check_chain(nullptr, &result, 0, kQueries[i].function, flow.data(), flow.size(), 0, 0);
    a[i] = result.chain_id;
  }
  return a;
}

// Relative path -> contents of every file under dir.
std::map<std::string, std::string> Snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadFile(e.path().string());
  }
  return files;
}

std::vector<std::string> MappedTwins(const std::string &base) {
  std::vector<std::string> twins;
  for (const std::string &rel : InstalledSetFiles(base)) {
    if (rel.ends_with("dump")) twins.push_back(base + "/" + rel);
  }
  return twins;
}

bool Overlap(const AddressRange &a, const AddressRange &b) {
  return a.start < b.start + b.length && b.start < a.start + a.length;
}

time_t MtimeSeconds(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

ino_t InodeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A rule source compiled by the tool, as a user compiles one.
std::string CompileSet(const TempDir &tmp, const std::string &name, const std::string &json) {
  const std::string source = tmp.File(name + ".json");
  WriteFile(source, json);
  const std::string dir = tmp.File(name);
  CompileSourceFile(source, dir);
  return dir;
}

std::string HostCombinedSet(const TempDir &tmp, const std::string &name) {
  const std::string dir = tmp.File(name);
  CompileSourceFile(std::string(ZELT_SOURCE_DIR) + "/testing/host/host_combined.json", dir);
  return dir;
}

// =============================================================================================
// Installing
// =============================================================================================

TEST(InstallTest, InstalledSetGivesItsVerdictsAndMappedForms) {
  TempDir tmp;
  const std::string set = WriteSet(tmp, "a", kSetA);
  const std::string base = tmp.File("base");
  const Outcome o = Install({set, "--to", base});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(CommandAnswers(base), kAnswersA);

  // The installed layout: every arena dump with its mapped twin, the whitelists, the lock file.
  for (const char *rel : {".rules", ".rulesdump", ".zelt-lock", "rules_whitelist",
                          "applications/shop_rules_whitelist", "phpvarnok.compiled.rules/autorules.slist",
                          "phpvarnok.compiled.rules/autorules.slistdump", "phpvarnok.compiled.rules/s.srule",
                          "phpvarnok.compiled.rules/s.sruledump", "phpvarnok.compiled.rules/only_a.srule",
                          "phpvarnok.compiled.rules/only_a.sruledump"}) {
    EXPECT_TRUE(fs::is_regular_file(base + "/" + rel)) << rel;
  }
  // The twins were made by the installer, not copied from the set.
  EXPECT_NE(ReadFile(base + "/.rulesdump"), ReadFile(set + "/.rulesdump"));
}

TEST(InstallTest, OverAnExistingSetReplacesItAndRemovesWhatTheNewSetLacks) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  ASSERT_EQ(CommandAnswers(base), kAnswersA);

  const Outcome o = Install({"--to", base, b});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
  for (const char *gone : {"applications/shop_rules_whitelist", "phpvarnok.compiled.rules/only_a.srule",
                           "phpvarnok.compiled.rules/only_a.sruledump"}) {
    EXPECT_FALSE(fs::exists(base + "/" + gone)) << gone;
  }
  // No temporary is left beside the installed files.
  for (const auto &[rel, bytes] : Snapshot(base)) {
    EXPECT_EQ(rel.find(".zelt-install."), std::string::npos) << rel;
  }

  // And back again.
  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  EXPECT_EQ(CommandAnswers(base), kAnswersA);
}

// A set installed at the unversioned location must win over a versioned database of the old
// set, which the loader prefers on equal or later times: it is removed.
TEST(InstallTest, OldDatabaseAtTheOtherCandidateLocationDoesNotShadowTheNewSet) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({b, "--to", base}).status, 0);
  // The old set had its database under sigs/PA_RULES_VERSION/, dated an hour ahead.
  const std::string versioned = base + "/sigs/PA_RULES_VERSION";
  fs::create_directories(versioned);
  fs::copy_file(a + "/.rules", versioned + "/.rules");
  const time_t later = std::time(nullptr) + 3600;
  const struct timespec times[2] = {{later, 0}, {later, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (versioned + "/.rules").c_str(), times, 0), 0);
  ASSERT_EQ(CommandAnswers(base)[0], kAnswersA[0]);

  ASSERT_EQ(Install({b, "--to", base}).status, 0);
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
  EXPECT_FALSE(fs::exists(versioned + "/.rules"));
  // The new pair is dated after every database file that was installed.
  EXPECT_GT(MtimeSeconds(base + "/.rules"), later);
}

// A set with a combined database (and a legacy one beside it, which the loader passes over)
// replaces a legacy set and is replaced by one: the combined file goes in, then out again, since
// a combined database left behind would keep being preferred to the new legacy set.
TEST(InstallTest, CombinedSetReplacesALegacySetAndIsReplacedByOne) {
  TempDir tmp;
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string c = tmp.File("c");
  zelt::rules::CompileSourceFile(std::string(ZELT_SOURCE_DIR) + "/testing/host/host_combined.json", c);
  // The combined database answers "e|f|" with no chain; the legacy one beside it with 10009.
  const Query eval = {"eval", "e|f|", "/www/x.php"};
  ASSERT_EQ(ChainId(FlowCheck(c, eval)), 0);
  const std::string base = tmp.File("base");

  ASSERT_EQ(Install({b, "--to", base}).status, 0);
  ASSERT_EQ(Install({c, "--to", base}).status, 0);
  EXPECT_TRUE(fs::is_regular_file(base + "/.rules.v2"));
  EXPECT_EQ(ChainId(FlowCheck(base, eval)), 0);
  EXPECT_EQ(CommandAnswers(base), CommandAnswers(c));

  ASSERT_EQ(Install({b, "--to", base}).status, 0);
  EXPECT_FALSE(fs::exists(base + "/.rules.v2"));
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
}

TEST(InstallTest, MappedFormsRecordDistinctRangesAwayFromTheInstalledSet) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  std::vector<AddressRange> all;
  for (const std::string &set : {a, b}) {
    ASSERT_EQ(Install({set, "--to", base}).status, 0);
    const std::vector<std::string> twins = MappedTwins(base);
    ASSERT_GE(twins.size(), 3u);
    // Each new range is apart from those of this set and of the set installed before.
    for (const std::string &twin : twins) {
      AddressRange r;
      ASSERT_TRUE(RecordedRange(twin, &r)) << twin;
      for (const AddressRange &other : all) EXPECT_FALSE(Overlap(r, other)) << twin;
      all.push_back(r);
    }
  }
  // Every twin of the installed set maps at its address while the others are mapped.
  std::vector<std::pair<void *, brp_release_fn>> mapped;
  for (const std::string &twin : MappedTwins(base)) {
    brp_release_fn release = nullptr;
    void *arena = brp_restore_mmap_dump(twin.c_str(), &release);
    EXPECT_NE(arena, nullptr) << twin;
    if (arena != nullptr) mapped.emplace_back(arena, release);
  }
  for (auto &[arena, release] : mapped) release(arena);
}

TEST(InstallTest, RulesdumpIsNeverOlderThanRulesAndEachPairIsLaterThanTheLast) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  time_t previous = 0;
  for (const std::string &set : {a, b, a}) {
    ASSERT_EQ(Install({set, "--to", base}).status, 0);
    const time_t rules = MtimeSeconds(base + "/.rules");
    EXPECT_EQ(MtimeSeconds(base + "/.rulesdump"), rules);
    EXPECT_GT(rules, previous);
    previous = rules;
  }
}

// ---- the exclusion list ---------------------------------------------------------------------

// A small legacy set whose source carries an exclusion list matching `pattern`.
std::string ExclusionSource(const std::string &pattern) {
  return R"({"format": 1,
    "func_dict": {"eval": {"call_code": "e", "marker": "+", "param_check": 0}},
    "letter_map": {"e": "eval"},
    "rules": [{"rule_id": 10001, "rule_info": "eval", "prefix": "e|", "match_mode": 1}],
    "groups": [{"group_id": 0, "group_name": "general", "group_default": 1, "members": [10001]}],
    "exclusion_list": ")" + pattern + R"("})";
}

// Which of `paths` the exclusion list that a host loads from base now matches, one parameter
// at a time.
std::vector<bool> ExcludedByTheLoadedList(const std::string &base,
                                          const std::vector<std::string> &paths) {
  zelt_set_opts_base_dir(base.c_str());
  zelt_load_exclude_list(nullptr);
  zelt_set_cur_php_fname("/www/x.php", nullptr, 0);
  std::vector<bool> excluded;
  for (const std::string &path : paths) {
    zelt_free_func_params_new();
    EXPECT_EQ(zelt_add_func_param_new(path.data(), path.size()), 0);
    excluded.push_back(zelt_check_exclude_list() != 0);
  }
  zelt_free_func_params_new();
  return excluded;
}

// The rule author's exclusion list reaches the engine with its set, replaces the one installed
// before (a host holding the old one reads the new one at its next load), and goes away with a
// set that has none.
TEST(InstallTest, ExclusionListIsInstalledWithItsSetAndRemovedWithoutIt) {
  TempDir tmp;
  const std::string first = CompileSet(tmp, "first", ExclusionSource("^/srv/first/"));
  const std::string second = CompileSet(tmp, "second", ExclusionSource("^/srv/second/"));
  const std::string without = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  const std::string list = base + "/" + layout::kExcludeListFile;
  const std::vector<std::string> paths = {"/srv/first/a.php", "/srv/second/a.php"};

  ASSERT_EQ(Install({without, "--to", base}).status, 0);
  ASSERT_EQ(Install({first, "--to", base}).status, 0);
  EXPECT_EQ(ReadFile(list), ReadFile(first + "/" + layout::kExcludeListFile));
  EXPECT_EQ(ExcludedByTheLoadedList(base, paths), (std::vector<bool>{true, false}));

  ASSERT_EQ(Install({second, "--to", base}).status, 0);
  EXPECT_EQ(ExcludedByTheLoadedList(base, paths), (std::vector<bool>{false, true}));

  ASSERT_EQ(Install({without, "--to", base}).status, 0);
  EXPECT_FALSE(fs::exists(list));
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
}

// ---- a script without rules -----------------------------------------------------------------

// "rules": [] writes a rule file with no rules; the loader takes it as a script without rules of
// its own, and so must the installer.
TEST(InstallTest, ScriptWithAnEmptyRuleListInstallsAndHasNoRulesOfItsOwn) {
  TempDir tmp;
  const std::string set = CompileSet(tmp, "set", R"({"format": 1,
    "func_dict": {"fwrite": {"call_code": "w", "marker": " ", "param_check": 0}},
    "letter_map": {"w": "fwrite"},
    "scripts": [
      {"key": "/www/empty.php", "base": "empty", "rules": []},
      {"key": "/www/s.php", "base": "s", "rules": [
        {"rule_id": 5001, "rule_info": "write", "first_char": "w", "match_mode": 2}]}
    ]})");
  ASSERT_TRUE(fs::is_regular_file(set + "/phpvarnok.compiled.rules/empty.srule"));
  const std::string base = tmp.File("base");
  const Outcome o = Install({set, "--to", base});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_regular_file(base + "/phpvarnok.compiled.rules/empty.srule"));
  EXPECT_TRUE(fs::is_regular_file(base + "/phpvarnok.compiled.rules/empty.sruledump"));

  const Query empty = {"fwrite", "w|", "/www/empty.php"};
  const Query own = {"fwrite", "w|", "/www/s.php"};
  const Outcome checked = FlowCheck(base, empty);
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(ChainId(checked), 0);
  EXPECT_EQ(ChainId(FlowCheck(base, own)), 5001);

  // The same through the library, which reads the empty script's files when first asked.
  zelt_set_opts_base_dir(base.c_str());
  ASSERT_EQ(zelt_make_global_copy(nullptr), 0);
  for (const auto &[q, expected] : {std::pair{empty, 0}, std::pair{own, 5001}}) {
    zelt_set_cur_php_fname(q.script, nullptr, 0);
    std::string flow = q.flow;
    chain_result result;
    std::memset(&result, 0, sizeof result);
    zelt_check_chain(nullptr, &result, 0, q.function, flow.data(), flow.size(), 0, 0);
    EXPECT_EQ(result.chain_id, expected) << q.script;
  }
  zelt_free_queue();
  zelt_free_global_copy();
}

// ---- the set file ---------------------------------------------------------------------------

std::string SetFileOf(const std::string &base) { return base + "/" + layout::kSetFile; }

// The first line of the set file, "" when there is none.
std::string FirstLine(const std::string &path) {
  if (!fs::exists(path)) return "";
  const std::string text = ReadFile(path);
  return text.substr(0, text.find('\n'));
}

struct Identity {
  ino_t ino;
  struct timespec mtim;
};

Identity IdentityOf(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

// What a host compares: a different file, or the same one with another time.
bool Differs(const Identity &a, const Identity &b) {
  return a.ino != b.ino || a.mtim.tv_sec != b.mtim.tv_sec || a.mtim.tv_nsec != b.mtim.tv_nsec;
}

TEST(InstallTest, EveryInstallPutsTheNextSerialInTheSetFile) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  const std::string set_file = SetFileOf(base);

  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  EXPECT_EQ(ReadFile(set_file), "serial 1\n");
  Identity seen = IdentityOf(set_file);
  for (int serial = 2; serial <= 4; ++serial) {
    ASSERT_EQ(Install({serial % 2 == 0 ? b : a, "--to", base}).status, 0);
    EXPECT_EQ(FirstLine(set_file), "serial " + std::to_string(serial));
    const Identity now = IdentityOf(set_file);
    EXPECT_TRUE(Differs(seen, now)) << "a host would not see install " << serial;
    seen = now;
  }

  // Only the first line counts; a file of another form starts the count again.
  const struct {
    const char *in_place;
    const char *next;
  } cases[] = {
      {"serial 41\nstamp of a later version\n", "serial 42"},
      {"serial 9", "serial 10"},
      {"", "serial 1"},
      {"garbage\n", "serial 1"},
      {"serial \n", "serial 1"},
      {"serial -3\n", "serial 1"},
      {"serial 12x\n", "serial 1"},
      {"serial 99999999999999999999999\n", "serial 1"},
  };
  for (const auto &c : cases) {
    WriteFile(set_file, c.in_place);
    ASSERT_EQ(Install({a, "--to", base}).status, 0);
    EXPECT_EQ(FirstLine(set_file), c.next) << c.in_place;
  }

  // A refused install leaves it as it was.
  const std::string before = ReadFile(set_file);
  fs::resize_file(b + "/.rules", 30);
  ASSERT_EQ(Install({b, "--to", base}).status, 1);
  EXPECT_EQ(ReadFile(set_file), before);
}

// The names renamed into base (IN_MOVED_TO), in order, while `install` runs.
std::vector<std::string> NamesMovedIn(const std::string &base, const std::function<void()> &install) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, base.c_str(), IN_MOVED_TO), 0);
  install();
  std::vector<std::string> names;
  alignas(struct inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    for (char *p = buf; p < buf + n;) {
      const auto *e = reinterpret_cast<const struct inotify_event *>(p);
      if (e->len > 0) names.emplace_back(e->name);
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  close(fd);
  return names;
}

// The set file goes in by the install's last rename, after the database pair: a host that sees
// it change finds the new set in place.
TEST(InstallTest, TheSetFileIsRenamedInLast) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  for (const std::string &set : {b, a}) {
    const std::vector<std::string> moved =
        NamesMovedIn(base, [&] { ASSERT_EQ(Install({set, "--to", base}).status, 0); });
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.back(), layout::kSetFile) << ::testing::PrintToString(moved);
    for (const char *name : {".rules", ".rulesdump", "rules_whitelist"}) {
      EXPECT_NE(std::find(moved.begin(), moved.end(), name), moved.end()) << name;
    }
    EXPECT_EQ(std::count(moved.begin(), moved.end(), layout::kSetFile), 1);
  }
}

// True when /proc/locks lists a blocked lock request of process pid.
bool WaitsForLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string token = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(token) != std::string::npos) return true;
  }
  return false;
}

// An install waiting for the set lock, which a load holds, has not changed the set file; it
// does once the load lets go.
TEST(InstallTest, TheSetFileChangesOnlyUnderTheSetLock) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  const std::string set_lock = base + "/" + layout::kSetLockFile;

  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  std::fflush(nullptr);
  const pid_t loader = fork();
  ASSERT_GE(loader, 0);
  if (loader == 0) {
    // Holds the set lock shared, as a load does from start to end.
    const int fd = open(set_lock.c_str(), O_RDONLY);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0) _exit(1);
    char c = 'L';
    if (write(locked[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  const pid_t installer = fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) _exit(Install({b, "--to", base}).status);

  // The only lock held is the loader's, on the set lock: the install waits for that one.
  for (int i = 0; i < 60000 && !WaitsForLock(installer); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitsForLock(installer)) << "the install never waited for the set lock";
  EXPECT_EQ(FirstLine(SetFileOf(base)), "serial 1");

  ASSERT_EQ(write(release[1], &c, 1), 1);
  int st = 0;
  ASSERT_EQ(waitpid(loader, &st, 0), loader);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_EQ(waitpid(installer, &st, 0), installer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(FirstLine(SetFileOf(base)), "serial 2");
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

// A process holding the installer lock, as an install does from start to end; it lets go when
// told through `release`.
pid_t HoldInstallerLock(const std::string &base, int locked_fd, int release_fd) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string path = base + "/" + layout::kInstallerLockFile;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0) _exit(1);
  char c = 'L';
  if (write(locked_fd, &c, 1) != 1 || read(release_fd, &c, 1) != 1) _exit(1);
  _exit(0);
}

// An install waits for the installer lock before it looks at the base: while another holds it,
// nothing of the base changes (no staging either), and a load goes on without waiting; once it
// is let go the install runs to its end. The lock file is none of the set's and stays.
TEST(InstallTest, InstallsOnOneBaseRunOneAfterAnother) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = HoldInstallerLock(base, locked[1], release[0]);
  ASSERT_GE(holder, 0);
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  const auto before = Snapshot(base);

  std::fflush(nullptr);
  const pid_t installer = fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) _exit(Install({b, "--to", base}).status);
  for (int i = 0; i < 60000 && !WaitsForLock(installer); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitsForLock(installer)) << "the install never waited for the installer lock";
  EXPECT_EQ(Snapshot(base), before);
  EXPECT_EQ(CommandAnswers(base), kAnswersA);  // a load does not wait for the installer lock

  ASSERT_EQ(write(release[1], &c, 1), 1);
  int st = 0;
  ASSERT_EQ(waitpid(holder, &st, 0), holder);
  ASSERT_EQ(waitpid(installer, &st, 0), installer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
  EXPECT_TRUE(fs::exists(base + "/" + layout::kInstallerLockFile));
  const std::vector<std::string> set = InstalledSetFiles(base);
  EXPECT_EQ(std::find(set.begin(), set.end(), layout::kInstallerLockFile), set.end());
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

// Whatever else the base holds is no part of a set, and may change while an install runs (the
// staging of another tool, a directory being removed): the install does not walk it. Made to
// happen every time: when any process opens one of two directories of such a tree, the other
// is removed before the open goes on, so that a walk of the whole base finds an entry it had
// listed gone. (Permission events of fanotify hold the open until the test answers.)
TEST(InstallTest, AnEntryRemovedFromOtherDirectoriesOfTheBaseDuringTheInstallIsNoFault) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  const std::string dirs[2] = {base + "/other-tool/one", base + "/other-tool/two"};
  // Empty, so that the test removes one without opening it (an open of its own would wait for
  // its own answer).
  for (const std::string &d : dirs) fs::create_directories(d);

  const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fan < 0) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN: " << std::strerror(errno);
  for (const std::string &d : dirs) {
    ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, d.c_str()), 0)
        << std::strerror(errno);
  }
  std::fflush(nullptr);
  const pid_t installer = fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) _exit(Install({b, "--to", base}).status);

  int removed = 0;
  int st = 0;
  for (;;) {
    struct pollfd p = {fan, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t n = read(fan, buf, sizeof buf);
      for (auto *e = reinterpret_cast<fanotify_event_metadata *>(buf); n > 0 && FAN_EVENT_OK(e, n);
           e = FAN_EVENT_NEXT(e, n)) {
        if (e->fd < 0) continue;
        // The other directory goes while this one is being opened.
        const std::string opened = fs::read_symlink("/proc/self/fd/" + std::to_string(e->fd));
        for (const std::string &d : dirs) {
          if (d != opened && rmdir(d.c_str()) == 0) ++removed;
        }
        const struct fanotify_response allow = {e->fd, FAN_ALLOW};
        EXPECT_EQ(write(fan, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
        close(e->fd);
      }
    }
    if (waitpid(installer, &st, WNOHANG) == installer) break;
  }
  close(fan);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "removed during the walk: " << removed;
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
}

// =============================================================================================
// Refusals
// =============================================================================================

// A set damaged in one way, and what the message must name.
struct Damage {
  const char *name;
  void (*apply)(const std::string &set);
  const char *named;  // text the message holds
};

void FlipByte(const std::string &path, size_t from_end) {
  std::string bytes = ReadFile(path);
  bytes[bytes.size() - from_end] ^= 0x40;
  WriteFile(path, bytes);
}

const Damage kDamages[] = {
    {"NoMainDatabase", [](const std::string &s) { fs::remove(s + "/.rules"); }, "no .rules"},
    {"RulesChecksum", [](const std::string &s) { FlipByte(s + "/.rules", 20); }, "/.rules: "},
    {"RulesTruncated", [](const std::string &s) { fs::resize_file(s + "/.rules", 30); }, "/.rules: "},
    {"ScriptRulesMissing",
     [](const std::string &s) { fs::remove(s + "/phpvarnok.compiled.rules/only_a.srule"); },
     "only_a.srule: missing"},
    {"ScriptRulesDamaged",
     [](const std::string &s) { FlipByte(s + "/phpvarnok.compiled.rules/s.srule", 5); }, "s.srule: "},
    {"IndexMissing",
     [](const std::string &s) { fs::remove(s + "/phpvarnok.compiled.rules/autorules.slist"); },
     "autorules.slist: missing"},
    {"IndexDamaged",
     [](const std::string &s) { FlipByte(s + "/phpvarnok.compiled.rules/autorules.slist", 3); },
     "autorules.slist: "},
    {"WhitelistVersion",
     [](const std::string &s) { WriteFile(s + "/rules_whitelist", std::string("\7\0\0\0", 4)); },
     "rules_whitelist: whitelist version 7"},
    {"WhitelistCutEntry",
     [](const std::string &s) { fs::resize_file(s + "/rules_whitelist", fs::file_size(s + "/rules_whitelist") - 2); },
     "rules_whitelist: version 4 entry"},
    // Whitelists the reader stops in before their end: it drops the record it stops at and
    // every later one, the global list included.
    {"WhitelistV3NameFillingItsField",
     [](const std::string &s) {
       WriteFile(s + "/rules_whitelist",
                 zelt::rules::WhitelistV3File({{std::string(4096, 'a'), {1}}, {"", {2}}}));
     },
     "rules_whitelist: version 3 record at offset 4: the record's 4096-byte name field holds no "
     "NUL"},
    {"WhitelistV4NameWithoutNul",
     [](const std::string &s) {
       WriteFile(s + "/rules_whitelist",
                 zelt::rules::WhitelistHeader(4) + zelt::rules::WhitelistV4Entry("/a.php", {1}) +
                     zelt::rules::WhitelistV4RawEntry(6, "/b.php", 1, {2}));
     },
     "rules_whitelist: version 4 entry at offset 18: the entry's name field holds no NUL"},
    {"WhitelistV4EndingInACountOfZero",
     [](const std::string &s) {
       WriteFile(s + "/rules_whitelist",
                 zelt::rules::WhitelistV4File({{"/a.php", {1}}, {"/b.php", {}}}));
     },
     "rules_whitelist: version 4 entry at offset 18: the entry's count byte is the last byte"},
    {"CombinedMagic",
     [](const std::string &s) { WriteFile(s + "/.rules.v2", std::string(200, '\1')); },
     ".rules.v2: not a combined database"},
    {"NotADirectory", [](const std::string &s) { fs::remove_all(s); }, "not a directory"},
    {"ExclusionListDamaged",
     [](const std::string &s) { WriteFile(s + "/pd-combined-compiled", std::string(256, 'x')); },
     "pd-combined-compiled: the exclusion list's compiled pattern"},
    {"ExclusionListEmpty", [](const std::string &s) { WriteFile(s + "/pd-combined-compiled", ""); },
     "pd-combined-compiled: empty"},
};

class InstallRefusalTest : public ::testing::TestWithParam<Damage> {};

TEST_P(InstallRefusalTest, LeavesTheInstalledSetAsItWas) {
  TempDir tmp;
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({b, "--to", base}).status, 0);
  const auto before = Snapshot(base);

  const std::string a = WriteSet(tmp, "a", kSetA);
  GetParam().apply(a);
  const Outcome o = Install({a, "--to", base});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("zelt_rules: install: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(GetParam().named), std::string::npos) << o.err;
  EXPECT_EQ(Snapshot(base), before);
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
}

INSTANTIATE_TEST_SUITE_P(Damages, InstallRefusalTest, ::testing::ValuesIn(kDamages),
                         [](const auto &info) { return std::string(info.param.name); });

// Damage to the combined database, which its load refuses (the loader then falls back to the
// legacy database) or takes without its scanners (no scan finds anything): both are refused,
// with the file and the check named, before the installed set is touched.
TEST(InstallTest, CombinedDatabaseFailingItsLoadChecksIsRefused) {
  TempDir tmp;
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({b, "--to", base}).status, 0);
  const auto before = Snapshot(base);

  // The offset of the first listed scanner image of a combined file.
  const auto first_scanner = [](const std::string &bytes) {
    const uint64_t list = DecodeFixed64(bytes.data() + offsetof(pd_header, scanner_list));
    return DecodeFixed64(bytes.data() + list);
  };
  const struct {
    const char *what;
    std::function<std::string(std::string)> damage;
    const char *named;
  } cases[] = {
      {"cut to 100 bytes", [](std::string bytes) { return bytes.substr(0, 100); },
       "/.rules.v2: not a combined database its loader accepts (check header"},
      {"4 bytes flipped inside a scanner",
       [&](std::string bytes) {
         const uint64_t scanner = first_scanner(bytes);
         const uint64_t code = scanner + DecodeFixed32(bytes.data() + scanner + kHsImageBytecodeOffset);
         for (uint64_t i = 0; i < 4; ++i) bytes[code + 16 + i] ^= 0x5A;
         return bytes;
       },
       "/.rules.v2: not a combined database its loader accepts (check scanner at offset "},
      {"last scanner cut short", [](std::string bytes) { return bytes.substr(0, bytes.size() - 64); },
       "(check scanner_length at offset "},
      {"a function rule that runs past the end",
       [](std::string bytes) {
         char word[8];
         EncodeFixed64(word, bytes.size() - 8);
         return bytes.replace(kPdFunctionRulesOffset, sizeof word, word, sizeof word);
       },
       "(check function_rule at offset "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string set = HostCombinedSet(tmp, "c");
    const std::string v2 = set + "/" + layout::kCombinedFile;
    WriteFile(v2, c.damage(ReadFile(v2)));
    const Outcome o = Install({set, "--to", base});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("zelt_rules: install: " + v2 + ": "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.named), std::string::npos) << o.err;
    EXPECT_EQ(Snapshot(base), before);
    EXPECT_EQ(CommandAnswers(base), kAnswersB);
    fs::remove_all(set);
  }

  // Undamaged, the same set installs and its combined database is the one loaded.
  const std::string set = HostCombinedSet(tmp, "c");
  const Outcome o = Install({set, "--to", base});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(base + "/.rules.v2"), ReadFile(set + "/.rules.v2"));
  EXPECT_EQ(ChainId(FlowCheck(base, {"eval", "e|f|", "/www/x.php"})), 0);
}

// A file that cannot be staged (here: its directory's name is taken by a file) fails the
// install after others were staged: their temporaries are removed and nothing was renamed.
TEST(InstallTest, FailureWhileStagingLeavesTheInstalledSetAsItWas) {
  TempDir tmp;
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({b, "--to", base}).status, 0);
  WriteFile(base + "/applications", "not a directory");
  const auto before = Snapshot(base);

  const Outcome o = Install({WriteSet(tmp, "a", kSetA), "--to", base});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(base + "/applications"), std::string::npos) << o.err;
  EXPECT_EQ(Snapshot(base), before);
  EXPECT_EQ(CommandAnswers(base), kAnswersB);
}

TEST(InstallTest, UsageErrors) {
  TempDir tmp;
  const std::string set = WriteSet(tmp, "a", kSetA);
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--to"}, {"--to", tmp.File("base")}, {set, "--to"}, {set, set}, {"--force", set},
      {set, "--to", tmp.File("x"), "--to", tmp.File("y")}, {""},
  };
  for (const auto &args : cases) {
    std::vector<std::string> strings = {"install"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunInstall(static_cast<int>(strings.size()), argv.data()), 2) << ::testing::PrintToString(args);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("usage: zelt_rules install"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(tmp.File("base")));
}

// =============================================================================================
// Loads while installs run
// =============================================================================================

std::vector<std::string> RetiredDirectories(const std::string &base) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(base)) {
    if (e.path().filename().string().starts_with(".zelt-retired.")) out.push_back(e.path().string());
  }
  return out;
}

// A process that loaded a set keeps reading that set's per-script rules, which it reads only
// when first asked, after another set is installed; the directory it reads is removed by the
// first install after it lets go.
TEST(InstallTest, ALoadedSetStaysWholeForItsProcessUntilReleased) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  zelt_set_opts_base_dir(base.c_str());
  ASSERT_EQ(zelt_make_global_copy(nullptr), 0);

  ASSERT_EQ(Install({b, "--to", base}).status, 0);
  EXPECT_EQ(LibraryAnswers(), kAnswersA);
  zelt_set_cur_php_fname("/www/only_a.php", nullptr, 0);
  std::string flow = "w|";
  chain_result result;
  std::memset(&result, 0, sizeof result);
  zelt_check_chain(nullptr, &result, 0, "fwrite", flow.data(), flow.size(), 0, 0);
  EXPECT_EQ(result.chain_id, 5101) << "a script only the loaded set has rules for";
  EXPECT_EQ(RetiredDirectories(base).size(), 1u) << "the directory still read is kept";
  EXPECT_EQ(CommandAnswers(base), kAnswersB);

  zelt_free_queue();
  zelt_free_global_copy();
  ASSERT_EQ(Install({a, "--to", base}).status, 0);
  EXPECT_TRUE(RetiredDirectories(base).empty());
  ASSERT_EQ(zelt_make_global_copy(nullptr), 0);
  EXPECT_EQ(LibraryAnswers(), kAnswersA);
  zelt_free_queue();
  zelt_free_global_copy();
}

// A reader process's verdict: 0 every load gave set A or set B; 1 a load failed; 2 a load mixed
// the sets; 3 the reader made no load at all.
enum ReaderExit { kReaderOk = 0, kReaderLoadFailed = 1, kReaderMixed = 2, kReaderIdle = 3 };

// Library loads until `stop` exists: each load's four answers must all be set A's or all set
// B's. The loader takes no more care than a host does. With `ask_late`, each load's questions
// are asked only after another install has replaced the set (the per-script rules are read
// when first asked for): the answers must still all be of the set the load read.
[[noreturn]] void LibraryReader(const std::string &base, const std::string &stop,
                                const std::string &log, bool ask_late) {
  zelt_set_opts_base_dir(base.c_str());
  const std::string rules = base + "/.rules";
  int loads = 0;
  while (!fs::exists(stop)) {
    const ino_t before = InodeOf(rules);
    if (zelt_make_global_copy(nullptr) != 0) _exit(kReaderLoadFailed);
    while (ask_late && InodeOf(rules) == before && !fs::exists(stop)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Answers answers = LibraryAnswers();
    zelt_free_queue();
    zelt_free_global_copy();
    if (answers != kAnswersA && answers != kAnswersB) {
      std::string line;
      for (int v : answers) line += std::to_string(v) + " ";
      WriteFile(log, line);
      _exit(kReaderMixed);
    }
    ++loads;
  }
  _exit(loads > 0 ? kReaderOk : kReaderIdle);
}

// The command, without any lock of its own, until `stop` exists: every run loads (exit 0) and
// gives one of the two sets' verdicts for the main database and for the script's rules, each
// of which comes from one file pair.
[[noreturn]] void CommandReader(const std::string &base, const std::string &stop, const std::string &log) {
  int runs = 0;
  while (!fs::exists(stop)) {
    for (const size_t q : {size_t{0}, size_t{3}}) {
      const Outcome o = FlowCheck(base, kQueries[q]);
      const int id = ChainId(o);
      if (o.status != 0) {
        WriteFile(log, "status " + std::to_string(o.status));
        _exit(kReaderLoadFailed);
      }
      if (id != kAnswersA[q] && id != kAnswersB[q]) {
        WriteFile(log, o.out);
        _exit(kReaderMixed);
      }
    }
    ++runs;
  }
  _exit(runs > 0 ? kReaderOk : kReaderIdle);
}

TEST(InstallConcurrencyTest, EveryLoadSeesOneWholeSetWhileSetsAlternate) {
  TempDir tmp;
  const std::string a = WriteSet(tmp, "a", kSetA);
  const std::string b = WriteSet(tmp, "b", kSetB);
  const std::string base = tmp.File("base");
  const std::string stop = tmp.File("stop");
  ASSERT_EQ(Install({a, "--to", base}).status, 0);

  struct Reader {
    pid_t pid;
    std::string log;
  };
  std::vector<Reader> readers;
  for (int i = 0; i < 6; ++i) {
    const std::string log = tmp.File("reader" + std::to_string(i));
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (i < 4) LibraryReader(base, stop, log, /*ask_late=*/i >= 2);
      CommandReader(base, stop, log);
    }
    readers.push_back({pid, log});
  }

  int installs = 0;
  for (; installs < 40; ++installs) {
    const Outcome o = Install({installs % 2 == 0 ? b : a, "--to", base});
    ASSERT_EQ(o.status, 0) << o.err;
  }
  WriteFile(stop, "");
  for (const Reader &r : readers) {
    int st = 0;
    ASSERT_EQ(waitpid(r.pid, &st, 0), r.pid);
    ASSERT_TRUE(WIFEXITED(st)) << "reader " << r.pid << " ended by signal " << WTERMSIG(st);
    const std::string log = fs::exists(r.log) ? ReadFile(r.log) : "";
    EXPECT_EQ(WEXITSTATUS(st), kReaderOk) << "reader " << r.pid << ": " << log;
  }
  EXPECT_EQ(CommandAnswers(base), kAnswersA);  // the last install, the 40th, was A
}

}  // namespace
}  // namespace zelt::rules
