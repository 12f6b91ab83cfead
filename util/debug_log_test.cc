/*
 * Calls zelt_write_debug_log and reads back the file it appended to, which the fixture finds by
 * rebuilding the "<prefix>.<pid>" name. Stamped text is matched with regular expressions over the
 * whole log, since the stamp differs from run to run. Where the time itself matters, the clock is
 * read before and after the call and the stamp has to lie between the two. The writer only
 * appends, so a test that repeats a write and wants just the newest text removes the file first.
 */
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "testing/temp_dir.h"
#include "zelt/debuglog.h"

namespace zelt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class DebugLogTest : public ::testing::Test {
 protected:
  std::string Prefix() const { return dir_.File("log"); }
  // The library runs in this process, so getpid() gives the same suffix here as in the name it
  // opens.
  std::string LogFile() const { return Prefix() + "." + std::to_string(getpid()); }
  std::string Log() const { return rules::ReadFile(LogFile()); }

  TempDir dir_;
};

// Cuts microseconds down to whole milliseconds as WriteDecorated does, so readings and stamps
// compare exactly, bounds included.
int64_t NowMs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// A stamp "[s.ms] ": seconds and milliseconds as plain numbers, without leading zeros.
const char kStamp[] = R"(\[([1-9][0-9]*)\.(0|[1-9][0-9]{0,2})\] )";

TEST_F(DebugLogTest, ModesSelectTheDecoration) {
  const struct {
    int mode;
    const char *message;
    std::string pattern;
  } cases[] = {
      {ZELT_LOG_STAMPED, "hello", std::string(kStamp) + "hello\n"},
      {ZELT_LOG_STAMP_OPEN, "hello", std::string(kStamp) + "hello"},
      {ZELT_LOG_PLAIN, "hello", "hello"},
      {3, "hello", "hello\n"},
      {7, "hello", "hello\n"},
      {-1, "hello", "hello\n"},
  };
  for (const auto &c : cases) {
    // Without this the previous case's text would stay in front and the whole-string match would
    // fail. Removing a file that does not exist yet is no error.
    fs::remove(LogFile());
    EXPECT_EQ(zelt_write_debug_log(Prefix().c_str(), c.mode, "%s", c.message), 0);
    const std::string log = Log();
    EXPECT_TRUE(std::regex_match(log, std::regex(c.pattern))) << c.mode << ": " << log;
  }
}

TEST_F(DebugLogTest, FormatsTheMessageWithItsArguments) {
  EXPECT_EQ(zelt_write_debug_log(Prefix().c_str(), 0, "%s=%d;%c%%", "n", -42, 'x'), 0);
  EXPECT_EQ(Log(), "n=-42;x%");
}

TEST_F(DebugLogTest, StampIsTheWallClockInSecondsAndMilliseconds) {
  const int64_t before = NowMs();
  zelt_write_debug_log(Prefix().c_str(), ZELT_LOG_STAMPED, "x");
  const int64_t after = NowMs();
  std::smatch m;
  // m keeps iterators into log, so the text needs a named string that lives as long as m.
  const std::string log = Log();
  ASSERT_TRUE(std::regex_match(log, m, std::regex(std::string(kStamp) + "x\n"))) << log;
  // The part after the dot is a count, not a decimal fraction: "[12.5] " stands for 12005 ms.
  const int64_t stamp = std::stoll(m[1]) * 1000 + std::stoll(m[2]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// Written a few milliseconds past a whole second, the milliseconds print as one digit.
TEST_F(DebugLogTest, FewMillisecondsPrintWithoutLeadingZeros) {
  int64_t before = 0;
  int64_t after = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    while (NowMs() % 1000 < 2 || NowMs() % 1000 > 4) usleep(200);
    // Leaves only the last attempt's line in the log, the one that before and after belong to.
    fs::remove(LogFile());
    before = NowMs();
    zelt_write_debug_log(Prefix().c_str(), ZELT_LOG_STAMPED, "x");
    after = NowMs();
    if (before / 1000 == after / 1000 && after % 1000 < 10) break;
  }
  ASSERT_LT(after % 1000, 10) << "the machine is too busy to write within the window";
  const std::string log = Log();
  // The milliseconds lie between those read before and after the write.
  bool in_range = false;
  // With 3 read before and 5 after, the endings for 3, 4 and 5 are tried; a padded ".003] x" would
  // match none of them.
  for (int64_t ms = before % 1000; ms <= after % 1000; ++ms) {
    const std::string tail = "." + std::to_string(ms) + "] x\n";
    in_range = in_range || log.ends_with(tail);
  }
  EXPECT_TRUE(in_range) << log;
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[[0-9]+\.[1-9]\] x\n)"))) << log;
}

TEST_F(DebugLogTest, PiecesAppendToOneLine) {
  zelt_write_debug_log(Prefix().c_str(), ZELT_LOG_STAMP_OPEN, "A:");
  zelt_write_debug_log(Prefix().c_str(), ZELT_LOG_PLAIN, "%s,", "b");
  zelt_write_debug_log(Prefix().c_str(), ZELT_LOG_PLAIN, "%s,", "c");
  // Mode 3 takes the default branch, which adds a line end; with an empty message that is all it
  // writes, and it closes the line begun by "A:".
  zelt_write_debug_log(Prefix().c_str(), 3, "");
  zelt_write_debug_log(Prefix().c_str(), ZELT_LOG_STAMPED, "next");
  const std::string log = Log();
  EXPECT_TRUE(std::regex_match(log, std::regex(std::string(kStamp) + "A:b,c,\n" + kStamp +
                                               "next\n")))
      << log;
}

TEST_F(DebugLogTest, EmptyMessagesCreateTheFileWithNothingOrALineEnd) {
  EXPECT_EQ(zelt_write_debug_log(Prefix().c_str(), ZELT_LOG_PLAIN, ""), 0);
  // Opening in append mode creates the file even though no byte follows.
  ASSERT_TRUE(fs::exists(LogFile()));
  EXPECT_EQ(Log(), "");
  zelt_write_debug_log(Prefix().c_str(), 3, "");
  EXPECT_EQ(Log(), "\n");
}

TEST_F(DebugLogTest, LongMessageIsCutToTheBuffer) {
  const std::string message(20000, 'm');
  zelt_write_debug_log(Prefix().c_str(), 3, "%s", message.c_str());
  // vsnprintf keeps 15999 characters and a NUL in its 16000 bytes. The line end is added
  // afterwards, so the cut does not lose it.
  EXPECT_EQ(Log(), std::string(15999, 'm') + "\n");
}

TEST_F(DebugLogTest, UnopenableFileIsASilentNoOp) {
  const std::string prefix = dir_.File("missing-dir/log");
  EXPECT_EQ(zelt_write_debug_log(prefix.c_str(), ZELT_LOG_STAMPED, "x"), 0);
  EXPECT_FALSE(fs::exists(dir_.File("missing-dir")));
}

TEST_F(DebugLogTest, NullPrefixOrFormatWritesNothing) {
  const fs::path saved = fs::current_path();
  // A file name made without a prefix would be relative, so the working directory is moved to
  // where a stray file would be noticed. It is shared by the whole process and is put back before
  // the check.
  fs::current_path(dir_.path());
  EXPECT_EQ(zelt_write_debug_log(nullptr, ZELT_LOG_STAMPED, "x"), 0);
  EXPECT_EQ(zelt_write_debug_log(Prefix().c_str(), ZELT_LOG_STAMPED, nullptr), 0);
  fs::current_path(saved);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace zelt
