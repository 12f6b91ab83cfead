// The zelt_flow_check command, run as a separate process against database directories written
// by the testing writers: its arguments, texts, exit statuses and three output lines, for both
// database generations and every way of choosing the files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rules/combined_db_writer.h"
#include "rules/legacy_db_writer.h"
#include "rules/whitelist_writer.h"
#include "testing/arena_fixture.h"
#include "testing/engine_fixture.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "zelt/database.h"
#include "zelt/storage.h"

extern char **environ;

namespace zelt {
namespace {

using testing::PrefixRule;

namespace fs = std::filesystem;
using rules::LegacyDatabase;
using rules::LegacyDescription;
using rules::LegacyRule;
using testing::TempDir;

constexpr char kUsage[] =
    "Should be arg 1 & 2: zelt_flow_check mail \"ev|kl|fg\"\n"
    "First arg is function name(for is_mail rules), second - flow";
constexpr char kEmptyFlow[] = "Flow shouldn't be empty\n";
constexpr char kLoadFailed[] = "Can't read .rules file\n";
constexpr char kDefaultScript[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

// ---- running the command ----------------------------------------------------------------------

struct Outcome {
  int status = -1;  // exit status; -1 when the command did not exit normally
  std::string out;
  std::string err;
};

std::string Lines(int recognizer, int chain_id, int result) {
  return "RECOGNIZER: " + std::to_string(recognizer) + "\nCHAIN_ID: " + std::to_string(chain_id) +
         "\nRESULT: " + std::to_string(result) + "\n";
}

// The command's program, arguments and environment: the test's own environment without
// ZELT_OPTS_DIR, and ZELT_OPTS_DIR=`opts_dir` when one is given.
struct CommandLine {
  CommandLine(const std::vector<std::string> &arguments, const std::optional<std::string> &opts_dir)
      : program(std::string(ZELT_BUILD_DIR) + "/zelt_flow_check"), args(arguments) {
    for (char **e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "ZELT_OPTS_DIR=", 14) != 0) env.emplace_back(*e);
    }
    if (opts_dir) env.push_back("ZELT_OPTS_DIR=" + *opts_dir);
    argv.push_back(program.data());
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;

  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char *> argv;  // into program and args
  std::vector<char *> envp;  // into env
};

// One run of the command with its output in files under `run_dir`. ZELT_OPTS_DIR is taken from
// `opts_dir` only (absent: unset), whatever the test's own environment holds.
class CommandRun {
 public:
  CommandRun(const std::string &run_dir, const std::vector<std::string> &args,
             const std::optional<std::string> &opts_dir)
      : out_path_(run_dir + "/stdout"), err_path_(run_dir + "/stderr") {
    CommandLine line(args, opts_dir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (posix_spawn(&pid_, line.program.c_str(), &actions, nullptr, line.argv.data(),
                    line.envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~CommandRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // True while the command runs.
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == 0) return true;
    Reap(st);
    return false;
  }

  // Waits up to `limit` for the command to end; the outcome, or status -1 after a kill.
  Outcome Finish(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      status_ = -1;
    }
    return {status_, rules::ReadFile(out_path_), rules::ReadFile(err_path_)};
  }

 private:
  void Reap(int st) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
  }

  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// ---- databases --------------------------------------------------------------------------------

// The sample installation of most tests. Rules of the group that applies to every key, one per
// flow prefix: identifiers on both sides of the band limits, a mail rule, rules the chain check
// must pass over (a level below 0, the request-initialisation flag), one of a keyed group, and
// rules whitelisted for one script and globally. Per-script rules for /var/www/a.php, for the
// command's default script name and for every script.
LegacyDescription SampleDescription() {
  LegacyDescription d;
  LegacyDatabase &db = d.database;
  db.db_sig = 11;
  db.func_dict = {{"eval", {'e', '+', 0}}, {"mail", {'m', ' ', 0}}};
  db.letter_map = {{"e", "eval"}, {"m", "mail"}};
  for (const auto &[id, prefix] : std::vector<std::pair<uint64_t, std::string>>{
           {1000, "e|k|"}, {79999, "a|"}, {80000, "b|"}, {119999, "c|"}, {120000, "d|"},
           {4003, "w|"}, {4004, "v|"}}) {
    db.rules.push_back(PrefixRule(id, prefix));
  }
  LegacyRule mail = PrefixRule(3000, "m|");
  mail.mail_check = 1;
  LegacyRule low = PrefixRule(4000, "l|");
  low.rule_level = -1;
  LegacyRule rinit = PrefixRule(4001, "r|");
  rinit.rule_flags = RULE_FLAG_REQUEST_INIT;
  db.rules.insert(db.rules.end(), {mail, low, rinit, PrefixRule(4002, "g|")});
  db.groups = {
      {7, "keyed", 0, {4002}},
      {0, "general", 1, {1000, 79999, 80000, 119999, 120000, 3000, 4000, 4001, 4003, 4004}},
  };
  d.scripts = {
      {"/var/www/a.php", "a", std::vector<LegacyRule>{PrefixRule(5001, "s|")}},
      {kDefaultScript, "default", std::vector<LegacyRule>{PrefixRule(7001, "u|")}},
      {"*", "all", std::vector<LegacyRule>{PrefixRule(6001, "t|")}},
  };
  return d;
}

// Rule 1000 for /var/www/w.php, rule 4003 for every script; rule 4004 for a script whose name is
// given with the interpreter's suffix.
std::string SampleWhitelist() {
  return rules::WhitelistV4File(
      {{"/var/www/w.php", {1000}}, {"", {4003}}, {"/var/www/x.php", {4004}}});
}

void SetMtime(const std::string &path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class FlowCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(RunDir()); }

  std::string Opts() const { return dir_.File("opts"); }
  std::string OptsFile(const std::string &relative) const { return Opts() + "/" + relative; }
  std::string RunDir() const { return dir_.File("run"); }

  Outcome Run(const std::vector<std::string> &args) { return RunIn(Opts(), args); }
  Outcome RunIn(const std::optional<std::string> &opts_dir,
                const std::vector<std::string> &args) {
    CommandRun run(RunDir(), args, opts_dir);
    return run.Finish();
  }

  // The sample under Opts(): every file, mapped twins included or not, and the whitelist.
  void WriteSample(bool mapped) { WriteSampleTo(Opts(), mapped); }
  static void WriteSampleTo(const std::string &dir, bool mapped) {
    testing::WriteLegacyFiles(SampleDescription(), dir, mapped);
    rules::WriteWhitelistFile(dir + "/rules_whitelist", SampleWhitelist());
    rules::WriteFile(dir + "/.zelt-lock", "");
  }

  // A database of one rule, `id` for the flow "e|".
  static LegacyDatabase OneRule(uint64_t id) {
    LegacyDatabase db;
    db.rules.push_back(PrefixRule(id, "e|"));
    db.groups.push_back({0, "general", 1, {id}});
    return db;
  }

  void WriteRulesAt(const std::string &relative, const LegacyDatabase &db) {
    fs::create_directories(fs::path(OptsFile(relative)).parent_path());
    rules::WriteRulesDump(db, OptsFile(relative));
    rules::WriteFile(OptsFile(".zelt-lock"), "");
  }

  // A mapped form made from another database than the ".rules" beside it.
  void WriteMappedAt(const std::string &relative, const LegacyDatabase &db) {
    const std::string source = dir_.File("source-" + std::to_string(sources_++) + ".rules");
    rules::WriteRulesDump(db, source);
    testing::WriteQuietMappedDump(source, OptsFile(relative));
  }

  TempDir dir_;
  int sources_ = 0;
};

// ---- arguments ------------------------------------------------------------------------------

struct ArgsCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *err;
};
void PrintTo(const ArgsCase &c, std::ostream *os) { *os << c.name; }

class FlowCheckArgumentsTest : public FlowCheckTest,
                               public ::testing::WithParamInterface<ArgsCase> {};

// The database directory does not exist: these outcomes come before any load.
TEST_P(FlowCheckArgumentsTest, RefusedBeforeLoading) {
  const ArgsCase &c = GetParam();
  const Outcome o = RunIn(dir_.File("nowhere"), c.args);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    FlowCheck, FlowCheckArgumentsTest,
    ::testing::Values(ArgsCase{"NoArguments", {}, 255, kUsage},
                      ArgsCase{"OnlyTheFunction", {"mail"}, 255, kUsage},
                      ArgsCase{"OnlyAnEmptyArgument", {""}, 255, kUsage},
                      ArgsCase{"EmptyFlow", {"mail", ""}, 254, kEmptyFlow},
                      ArgsCase{"EmptyFlowAndFunction", {"", ""}, 254, kEmptyFlow},
                      ArgsCase{"EmptyFlowWithScript", {"eval", "", "/var/www/a.php"}, 254,
                               kEmptyFlow},
                      ArgsCase{"NoDatabase", {"mail", "ev|kl|fg"}, 252, kLoadFailed}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- verdicts on the sample ---------------------------------------------------------------------

struct VerdictCase {
  const char *name;
  std::vector<std::string> args;
  int recognizer;
  int chain_id;
  int result;
};
void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }

const VerdictCase kVerdicts[] = {
    {"CommonRule", {"eval", "e|k|"}, 4, 1000, 1},
    {"EmptyFunctionNameIsUsed", {"", "e|k|"}, 4, 1000, 1},
    {"NoRuleMatches", {"eval", "z|"}, 0, 0, 0},
    {"BelowTheCategoryBand", {"eval", "a|"}, 4, 79999, 1},
    {"StartOfTheCategoryBand", {"eval", "b|"}, 4, 80000, 1},
    {"EndOfTheCategoryBand", {"eval", "c|"}, 4, 119999, 1},
    {"InternalBand", {"eval", "d|"}, 5, 120000, 1},
    {"MailRuleForMail", {"mail", "m|"}, 4, 3000, 1},
    {"MailRuleForAnotherFunction", {"eval", "m|"}, 0, 0, 0},
    {"LevelBelowZeroIsSkipped", {"eval", "l|"}, 0, 0, 0},
    {"RequestInitRuleIsSkipped", {"eval", "r|"}, 0, 0, 0},
    {"KeyedGroupIsNotEntered", {"eval", "g|"}, 0, 0, 0},
    {"WhitelistedForTheScript", {"eval", "e|k|", "/var/www/w.php"}, 0, 0, 0},
    {"WhitelistedForAnotherScript", {"eval", "e|k|", "/var/www/a.php"}, 4, 1000, 1},
    {"WhitelistedGlobally", {"eval", "w|", "/var/www/a.php"}, 0, 0, 0},
    {"ScriptNameIsCorrected", {"eval", "v|", "/var/www/x.php(12) : eval()'d code"}, 0, 0, 0},
    {"UncorrectedNameIsAnother", {"eval", "v|", "/var/www/y.php(12) : eval()'d code"}, 4, 4004,
     1},
    {"ScriptRule", {"eval", "s|", "/var/www/a.php"}, 4, 5001, 1},
    {"ScriptRuleOfAnotherScript", {"eval", "s|", "/var/www/b.php"}, 0, 0, 0},
    {"EveryScriptRule", {"eval", "t|", "/var/www/a.php"}, 4, 6001, 1},
    {"DefaultScriptName", {"eval", "u|"}, 4, 7001, 1},
    {"DefaultScriptNameOnlyWithoutScript", {"eval", "u|", "/var/www/a.php"}, 0, 0, 0},
    {"FurtherArgumentsAreIgnored", {"eval", "s|", "/var/www/a.php", "more", "args"}, 4, 5001, 1},
};

struct FormCase {
  const char *name;
  bool mapped;
};

class FlowCheckVerdictTest
    : public FlowCheckTest,
      public ::testing::WithParamInterface<std::tuple<VerdictCase, FormCase>> {};

TEST_P(FlowCheckVerdictTest, PrintsTheThreeLines) {
  const auto &[c, form] = GetParam();
  WriteSample(form.mapped);
  const Outcome o = Run(c.args);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Lines(c.recognizer, c.chain_id, c.result));
  EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    FlowCheck, FlowCheckVerdictTest,
    ::testing::Combine(::testing::ValuesIn(kVerdicts),
                       ::testing::Values(FormCase{"Mapped", true}, FormCase{"Dump", false})),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- the combined database ------------------------------------------------------------------

// The legacy root is then the empty root: group rules give no verdict, per-script rules do.
TEST_F(FlowCheckTest, CombinedDatabaseLeavesOnlyTheScriptRules) {
  WriteSample(true);
  rules::WriteCombinedDatabase(rules::CombinedDatabase{},
                                 OptsFile(rules::kCombinedFirstFile));
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"eval", "e|k|"}, Lines(0, 0, 0)},
      {{"mail", "m|"}, Lines(0, 0, 0)},
      {{"eval", "t|", "/var/www/a.php"}, Lines(4, 6001, 1)},
      {{"eval", "u|"}, Lines(4, 7001, 1)},
  };
  for (const auto &c : cases) {
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 0) << c.args[1];
    EXPECT_EQ(o.out, c.out) << c.args[1];
    EXPECT_EQ(o.err, "") << c.args[1];
  }
}

TEST_F(FlowCheckTest, RefusedCombinedDatabaseFallsBackToLegacy) {
  WriteSample(true);
  rules::CombinedDatabase combined;
  combined.magic = 0x3600360036003601ull;
  rules::WriteCombinedDatabase(combined, OptsFile(rules::kCombinedSecondFile));
  const Outcome o = Run({"eval", "e|k|"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Lines(4, 1000, 1));
}

// ---- choice of the legacy files -------------------------------------------------------------

struct CandidateCase {
  const char *name;
  std::optional<time_t> a_mtime;  // sigs/PA_RULES_VERSION/.rules holds rule 1001
  std::optional<time_t> b_mtime;  // .rules holds rule 1002
  int chain_id;
};
void PrintTo(const CandidateCase &c, std::ostream *os) { *os << c.name; }

class FlowCheckCandidateTest : public FlowCheckTest,
                               public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(FlowCheckCandidateTest, TheNewerRulesFileGivesTheVerdict) {
  const CandidateCase &c = GetParam();
  if (c.a_mtime) {
    WriteRulesAt("sigs/PA_RULES_VERSION/.rules", OneRule(1001));
    SetMtime(OptsFile("sigs/PA_RULES_VERSION/.rules"), *c.a_mtime);
  }
  if (c.b_mtime) {
    WriteRulesAt(".rules", OneRule(1002));
    SetMtime(OptsFile(".rules"), *c.b_mtime);
  }
  const Outcome o = Run({"eval", "e|"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Lines(4, c.chain_id, 1));
}

INSTANTIATE_TEST_SUITE_P(
    FlowCheck, FlowCheckCandidateTest,
    ::testing::Values(CandidateCase{"OnlyA", 1700000000, std::nullopt, 1001},
                      CandidateCase{"OnlyB", std::nullopt, 1700000000, 1002},
                      CandidateCase{"SameSecondTakesA", 1700000000, 1700000000, 1001},
                      CandidateCase{"BNewer", 1700000000, 1700000001, 1002},
                      CandidateCase{"ANewer", 1700000001, 1700000000, 1001}),
    [](const auto &info) { return std::string(info.param.name); });

// The recorded address of a mapped form that can never be given to the command: the vsyscall
// page, which every x86-64 process has at this fixed address in the kernel's half of the
// address space, whatever the layout randomisation does with the rest.
constexpr uint64_t kAlwaysTakenAddress = 0xffffffffff600000ull;

enum class MappedState { kSameSecond, kNewer, kOneSecondOlder, kBadTag, kAddressTaken };

struct MappedCase {
  const char *name;
  MappedState state;
  int chain_id;  // 1001 from the mapped form, 1000 from ".rules"
};
void PrintTo(const MappedCase &c, std::ostream *os) { *os << c.name; }

class FlowCheckMappedFormTest : public FlowCheckTest,
                                public ::testing::WithParamInterface<MappedCase> {};

TEST_P(FlowCheckMappedFormTest, MappedFormOrRulesFile) {
  const MappedCase &c = GetParam();
  const time_t t = 1700000000;
  WriteRulesAt(".rules", OneRule(1000));
  WriteMappedAt(".rulesdump", OneRule(1001));
  std::string bytes = rules::ReadFile(OptsFile(".rulesdump"));
  if (c.state == MappedState::kBadTag) bytes[0] = 27;
  if (c.state == MappedState::kAddressTaken) {
    std::memcpy(bytes.data() + offsetof(mmapdumpfile, mmap_ptr), &kAlwaysTakenAddress, 8);
  }
  rules::WriteFile(OptsFile(".rulesdump"), bytes);
  SetMtime(OptsFile(".rules"), t);
  const time_t offset = c.state == MappedState::kNewer            ? 1
                        : c.state == MappedState::kOneSecondOlder ? -1
                                                                  : 0;
  SetMtime(OptsFile(".rulesdump"), t + offset);
  const Outcome o = Run({"eval", "e|"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Lines(4, c.chain_id, 1));
  EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    FlowCheck, FlowCheckMappedFormTest,
    ::testing::Values(MappedCase{"SameSecond", MappedState::kSameSecond, 1001},
                      MappedCase{"Newer", MappedState::kNewer, 1001},
                      MappedCase{"OneSecondOlder", MappedState::kOneSecondOlder, 1000},
                      MappedCase{"BadTag", MappedState::kBadTag, 1000},
                      MappedCase{"AddressTaken", MappedState::kAddressTaken, 1000}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- refused databases ------------------------------------------------------------------------

std::string Damaged(std::string bytes) {
  bytes[bytes.size() - 10] ^= 0x40;
  return bytes;
}

TEST_F(FlowCheckTest, DamagedRulesFileIsRefused) {
  WriteRulesAt(".rules", OneRule(1000));
  rules::WriteFile(OptsFile(".rules"), Damaged(rules::ReadFile(OptsFile(".rules"))));
  const Outcome o = Run({"eval", "e|"});
  EXPECT_EQ(o.status, 252);
  EXPECT_EQ(o.err, kLoadFailed);
  EXPECT_EQ(o.out, "");
}

// The mapped form is preferred, so a damaged ".rules" beside a good one is never read.
TEST_F(FlowCheckTest, DamagedRulesFileBesideItsMappedForm) {
  WriteRulesAt(".rules", OneRule(1000));
  WriteMappedAt(".rulesdump", OneRule(1001));
  rules::WriteFile(OptsFile(".rules"), Damaged(rules::ReadFile(OptsFile(".rules"))));
  SetMtime(OptsFile(".rules"), 1700000000);
  SetMtime(OptsFile(".rulesdump"), 1700000000);
  const Outcome o = Run({"eval", "e|"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Lines(4, 1001, 1));
}

TEST_F(FlowCheckTest, DatabaseWithoutRootIsRefused) {
  fs::create_directories(Opts());
  testing::TwinArenas arenas(4096);
  ASSERT_TRUE(arenas.Build([](void *a) { return brp_make_pointers_table(a, 4) == 0; }));
  ASSERT_EQ(arenas.Dump(OptsFile(".rules")), 0);
  rules::WriteFile(OptsFile(".zelt-lock"), "");
  const Outcome o = Run({"eval", "e|"});
  EXPECT_EQ(o.status, 252);
  EXPECT_EQ(o.err, kLoadFailed);
  EXPECT_EQ(o.out, "");
}

TEST_F(FlowCheckTest, RulesFileWithoutLockFileIsRefused) {
  WriteRulesAt(".rules", OneRule(1000));
  fs::remove(OptsFile(".zelt-lock"));
  const Outcome o = Run({"eval", "e|"});
  EXPECT_EQ(o.status, 252);
  EXPECT_EQ(o.err, kLoadFailed);
}

TEST_F(FlowCheckTest, OptsDirTooLongForAPathIsRefused) {
  const Outcome o = RunIn("/" + std::string(5000, 'x'), {"eval", "e|"});
  EXPECT_EQ(o.status, 252);
  EXPECT_EQ(o.err, kLoadFailed);
  EXPECT_EQ(o.out, "");
}

// Without ZELT_OPTS_DIR, or with it empty, the fixed locations are used.
TEST_F(FlowCheckTest, WithoutOptsDirTheInstalledLocationsHold) {
  if (fs::exists("/usr/share/zelt-php-opts")) GTEST_SKIP() << "an installed database exists";
  WriteSample(true);
  for (const std::optional<std::string> &opts : {std::optional<std::string>(),
                                                 std::optional<std::string>("")}) {
    const Outcome o = RunIn(opts, {"eval", "e|k|"});
    EXPECT_EQ(o.status, 252);
    EXPECT_EQ(o.err, kLoadFailed);
  }
}

// The command run in a private mount namespace in which `share` is bind-mounted over
// /usr/share, so that a database can sit at the fixed location without touching the machine's
// own. ZELT_OPTS_DIR as for CommandRun. Status 99 when the namespace cannot be made (not root).
Outcome RunWithPrivateShare(const std::string &share, const std::string &run_dir,
                            const std::optional<std::string> &opts_dir,
                            const std::vector<std::string> &args) {
  const std::string out_path = run_dir + "/stdout";
  const std::string err_path = run_dir + "/stderr";
  CommandLine line(args, opts_dir);

  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(share.c_str(), "/usr/share", nullptr, MS_BIND, nullptr) != 0) {
      _exit(99);
    }
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(98);
    execve(line.program.c_str(), line.argv.data(), line.envp.data());
    _exit(97);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return {-1, "", ""};
  const int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (status == 99) return {99, "", ""};
  return {status, rules::ReadFile(out_path), rules::ReadFile(err_path)};
}

// An empty ZELT_OPTS_DIR is no directory at all: the command reads the fixed location, as
// without the variable.
TEST_F(FlowCheckTest, EmptyOptsDirReadsTheFixedLocation) {
  const std::string share = dir_.File("share");
  fs::create_directories(share + "/zelt-php-opts");
  WriteSampleTo(share + "/zelt-php-opts", true);
  for (const std::optional<std::string> &opts : {std::optional<std::string>(),
                                                 std::optional<std::string>("")}) {
    const Outcome o = RunWithPrivateShare(share, RunDir(), opts, {"eval", "e|k|"});
    if (o.status == 99) GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Lines(4, 1000, 1)) << (opts ? "empty" : "unset");
  }
  // A directory named by the variable is used instead of the fixed one.
  const Outcome o = RunWithPrivateShare(share, RunDir(), dir_.File("nothing"), {"eval", "e|k|"});
  EXPECT_EQ(o.status, 252);
}

// ---- the lock -------------------------------------------------------------------------------

// True when /proc/locks lists a blocked lock request of process pid.
bool WaitsForLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string token = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(token) != std::string::npos) return true;
  }
  return false;
}

// A write lock of this process on the whole lock file.
class WriteLock {
 public:
  explicit WriteLock(const std::string &path) : fd_(open(path.c_str(), O_RDWR)) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &lock) == 0;
  }
  ~WriteLock() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// Whether the running command is seen waiting for a lock within 30 s.
bool SeenWaitingForALock(CommandRun &run) {
  for (int i = 0; i < 6000 && run.Running(); ++i) {
    if (WaitsForLock(run.pid())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(FlowCheckTest, ReadingTheRulesFileWaitsForTheWriter) {
  WriteSample(false);
  WriteLock writer(OptsFile(".zelt-lock"));
  ASSERT_TRUE(writer.held());
  CommandRun run(RunDir(), {"eval", "e|k|"}, Opts());
  EXPECT_TRUE(SeenWaitingForALock(run));
  EXPECT_TRUE(run.Running());
  writer.Release();
  const Outcome o = run.Finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Lines(4, 1000, 1));
}

TEST_F(FlowCheckTest, TheMappedFormIsReadWithoutTheLock) {
  WriteSample(true);
  WriteLock writer(OptsFile(".zelt-lock"));
  ASSERT_TRUE(writer.held());
  const Outcome o = CommandRun(RunDir(), {"eval", "e|k|"}, Opts()).Finish(std::chrono::seconds(30));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Lines(4, 1000, 1));
}

// A whole-set installer holds the set lock while it puts a set in place: even the mapped form
// waits for it, so that the database and the whitelist come from one set.
TEST_F(FlowCheckTest, ALoadWaitsWhileASetIsPutInPlace) {
  WriteSample(true);
  rules::WriteFile(OptsFile(".zelt-set-lock"), "");
  WriteLock installer(OptsFile(".zelt-set-lock"));
  ASSERT_TRUE(installer.held());
  CommandRun run(RunDir(), {"eval", "e|k|"}, Opts());
  EXPECT_TRUE(SeenWaitingForALock(run));
  installer.Release();
  const Outcome o = run.Finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Lines(4, 1000, 1));
}

// ---- replacing the installed files -------------------------------------------------------------

// A writer replaces ".rules" and ".rulesdump" by writing each beside it and renaming it over the
// installed one, over and over, alternating two databases, while several commands read them:
// every run loads one of the two whole sets and gives its verdict.
TEST_F(FlowCheckTest, ReadersSeeTheOldOrTheNewSetWhileTheFilesAreReplacedByRename) {
  struct Set {
    uint64_t chain_id;
    std::string rules;   // file bytes
    std::string mapped;
  };
  std::vector<Set> sets;
  for (const uint64_t id : {uint64_t{1000}, uint64_t{1001}}) {
    const std::string dump = dir_.File("set-" + std::to_string(id) + ".rules");
    rules::WriteRulesDump(OneRule(id), dump);
    testing::WriteQuietMappedDump(dump, dump + "dump");
    sets.push_back({id, rules::ReadFile(dump), rules::ReadFile(dump + "dump")});
  }
  fs::create_directories(Opts());
  rules::WriteFile(OptsFile(".zelt-lock"), "");
  // Each replacement is a second later than the one before, both files of a set alike: a reader
  // that meets the new ".rules" beside the old ".rulesdump" reads the ".rules".
  time_t stamp = 1700000000;
  const auto replace = [&](const Set &set) {
    ++stamp;
    for (const auto &[name, bytes] :
         {std::pair<std::string, const std::string *>{".rulesdump", &set.mapped},
          std::pair<std::string, const std::string *>{".rules", &set.rules}}) {
      const std::string staged = OptsFile(name + ".new");
      rules::WriteFile(staged, *bytes);
      SetMtime(staged, stamp);
      ASSERT_EQ(std::rename(staged.c_str(), OptsFile(name).c_str()), 0);
    }
  };
  replace(sets[0]);

  std::atomic<bool> stop{false};
  std::atomic<int> replacements{0};
  std::thread writer([&] {
    for (size_t i = 1; !stop.load(); ++i) {
      replace(sets[i % 2]);
      replacements.fetch_add(1);
    }
  });

  constexpr int kReaders = 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0;
  int seen[2] = {0, 0};
  while (std::chrono::steady_clock::now() < deadline && !HasFailure()) {
    std::vector<std::unique_ptr<CommandRun>> readers;
    for (int r = 0; r < kReaders; ++r) {
      const std::string run_dir = RunDir() + "/" + std::to_string(r);
      fs::create_directories(run_dir);
      const std::vector<std::string> args = {"eval", "e|"};
      readers.push_back(std::make_unique<CommandRun>(run_dir, args, Opts()));
    }
    for (auto &reader : readers) {
      const Outcome o = reader->Finish(std::chrono::seconds(30));
      ++runs;
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      if (o.out == Lines(4, 1000, 1)) {
        ++seen[0];
      } else if (o.out == Lines(4, 1001, 1)) {
        ++seen[1];
      } else {
        ADD_FAILURE() << "a verdict of neither set: " << o.out;
      }
    }
  }
  stop.store(true);
  writer.join();
  EXPECT_GE(replacements.load(), 10);
  EXPECT_GE(runs, 4 * kReaders);
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  RecordProperty("runs", runs);
  RecordProperty("replacements", replacements.load());
}

}  // namespace
}  // namespace zelt
