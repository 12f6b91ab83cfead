/*
 * Checks how mark names are hashed, how a path is split into its directory, and how danger marks
 * are looked up in a real directory. The fixture builds a marks directory and a small srv tree
 * under a temporary root and holds an open descriptor on the marks. A test drops in entries named
 * by its own hash of a path, then asks the library about a file name as seen from a script. The
 * marked files themselves need not exist, while the link cases create real symbolic links.
 */
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/path_internal.h"
#include "zelt/paths.h"

namespace {

// Counts the terminating NUL, so the longest path a buffer of this size holds is kBuf - 1
// characters.
constexpr size_t kBuf = ZELT_PATH_BUFFER_SIZE;

// Lowercase hex SHA-256 of text, computed here independently of the library.
std::string MarkName(const std::string &text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  std::string hex;
  // Two digits and the NUL that snprintf adds; %02x keeps the leading zero, so byte 0x0a gives
  // "0a" and the name stays 64 characters long.
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

TEST(MakeSha256Test, WritesSixtyFourLowercaseDigitsWithoutTerminator) {
  struct Case {
    std::string data;
    const char *hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), nullptr},  // embedded NUL: the length decides, not strlen
      {std::string(100000, 'x'), nullptr},
  };
  for (const Case &c : cases) {
    // Two bytes more than the digits need: the 'Z' fill at index 64 survives only if no terminator
    // is written after them.
    char out[66];
    std::memset(out, 'Z', sizeof out);
    zelt_make_sha256_ex(c.data.data(), c.data.size(), out);
    EXPECT_EQ(out[64], 'Z');
    const std::string hex(out, 64);
    // A null hex takes the expected digits from MarkName, which hashes the full std::string,
    // embedded NUL included.
    EXPECT_EQ(hex, c.hex != nullptr ? std::string(c.hex) : MarkName(c.data));
  }
}

TEST(DirectoryOfTest, TakesEverythingBeforeTheLastSlash) {
  struct Case {
    const char *path;
    const char *directory;
  };
  // In "/l" the slash is at offset 0 and "l" has none; both give a length of 0, which becomes the
  // root. "./l" has length 1 and keeps ".".
  const Case cases[] = {
      {"/srv/a/l", "/srv/a"},
      {"/l", "/"},
      {"./l", "."},
      {"l", "/"},
  };
  for (const Case &c : cases) {
    char out[kBuf];
    zelt::DirectoryOf(c.path, out);
    EXPECT_STREQ(out, c.directory) << c.path;
  }
}

class DangerMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char real[kBuf];
    // Links in the temporary path are resolved here, so that the names hashed by the tests start
    // from a link-free absolute root.
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    root_ = real;
    marks_ = root_ + "/marks";
    ASSERT_EQ(mkdir(marks_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/srv").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/srv/a").c_str(), 0700), 0);
    marks_fd_ = open(marks_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(marks_fd_, 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when the descriptor may still be -1. The
    // close comes before dir_ is destroyed and removes the tree.
    if (marks_fd_ >= 0) close(marks_fd_);
  }

  void Mark(const std::string &absolute_path) {
    // The entry is empty because the lookup is an fstatat that asks only whether the name exists.
    zelt::rules::WriteFile(marks_ + "/" + MarkName(absolute_path), "");
  }
  int Check(const std::string &file, const std::string &script) {
    return zelt_check_if_file_marked_as_danger(file.c_str(), script.c_str(), marks_fd_);
  }

  zelt::testing::TempDir dir_;
  std::string root_;
  std::string marks_;
  int marks_fd_ = -1;
};

TEST_F(DangerMarkTest, MarkIsNamedByTheHashOfTheAbsolutePath) {
  const std::string script = root_ + "/srv/a/index.php";
  Mark(root_ + "/srv/a/evil.php");     // need not exist
  Mark(root_ + "/srv/shell.php");
  struct Case {
    std::string file;
    int marked;
  };
  const Case cases[] = {
      {root_ + "/srv/a/evil.php", 1},
      {"evil.php", 1},               // taken against the script's directory
      {"./evil.php", 1},
      {"../a//evil.php", 1},
      {"../shell.php", 1},
      {root_ + "/srv/a/../shell.php", 1},  // normalised before hashing
      {"other.php", 0},
      {"EVIL.php", 0},
      {root_ + "/srv/a/evil.php/", 1},  // a final slash is dropped
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Check(c.file, script), c.marked) << c.file;
  }
  // Against a bare script name the directory is ".", which stays in the hashed text.
  Mark("./bare.php");
  EXPECT_EQ(Check("bare.php", "index.php"), 1);
  // The earlier mark was made for the absolute path; here the hashed text is "./evil.php", which
  // has no mark.
  EXPECT_EQ(Check("evil.php", "index.php"), 0);
}

TEST_F(DangerMarkTest, NothingIsMarkedWithoutAMarksDirectory) {
  Mark("/srv/x.php");
  // This hit proves that the mark is in place, so each 0 below comes from the one argument that
  // was changed.
  EXPECT_EQ(zelt_check_if_file_marked_as_danger("/srv/x.php", "/srv/i.php", marks_fd_), 1);
  EXPECT_EQ(zelt_check_if_file_marked_as_danger("/srv/x.php", "/srv/i.php", -1), 0);
  EXPECT_EQ(zelt_check_if_file_marked_as_danger(nullptr, "/srv/i.php", marks_fd_), 0);
  EXPECT_EQ(zelt_check_if_file_marked_as_danger("/srv/x.php", nullptr, marks_fd_), 0);
}

TEST_F(DangerMarkTest, FollowsOneLevelOfSymbolicLink) {
  const std::string dir = root_ + "/srv/a";
  const std::string script = dir + "/index.php";
  Mark(root_ + "/srv/b");             // relative target ../b of the link .../srv/a/rel
  Mark(root_ + "/srv/a/abs-target");  // absolute target, hashed exactly as read
  Mark(root_ + "/srv/a/deep");
  // Of the link targets only middle exists on disk. That is enough, since readlink returns the
  // stored text without looking at the target.
  ASSERT_EQ(symlink("../b", (dir + "/rel").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/srv/a/abs-target").c_str(), (dir + "/abs").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/srv/a//abs-target").c_str(), (dir + "/unnormalised").c_str()), 0);
  ASSERT_EQ(symlink("deep", (dir + "/middle").c_str()), 0);
  ASSERT_EQ(symlink("middle", (dir + "/top").c_str()), 0);  // top -> middle -> deep (marked)
  ASSERT_EQ(symlink("unmarked", (dir + "/plain").c_str()), 0);
  struct Case {
    const char *file;
    int marked;
  };
  const Case cases[] = {
      {"rel", 1},
      {"abs", 1},
      {"unnormalised", 0},  // the target text is hashed as read, double slash included
      {"middle", 1},
      {"top", 0},           // only the first target counts
      {"plain", 0},
      {"missing", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Check(c.file, script), c.marked) << c.file;
  }
  Mark(root_ + "/srv/a/top");  // the link's own mark is enough
  EXPECT_EQ(Check("top", script), 1);
}

TEST_F(DangerMarkTest, LongPathsStayInsideTheBuffers) {
  const std::string script = root_ + "/srv/a/index.php";
  struct Case {
    std::string file;
    std::string script;
    const char *name;
  };
  const std::string slashes(10000, '/');
  const Case cases[] = {
      {"/" + std::string(4094, 'f'), script, "absolute file of 4095 characters"},
      {"/" + std::string(4095, 'f'), script, "absolute file of 4096 characters"},
      {"/" + std::string(60000, 'f'), script, "absolute file far too long"},
      {std::string(4095, 'f'), script, "relative file too long to join"},
      {"x.php", "/" + std::string(60000, 's') + "/index.php", "script path far too long"},
  };
  // Nothing is marked yet, so 0 is the answer for each of these; the point is that names at and
  // beyond the buffer size are handled without overrunning it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.file, c.script), 0);
  }
  // An absolute path too long to normalise is hashed as its first 4095 characters.
  const std::string too_long = "/" + std::string(5000, 'g');
  // The mark is for the slash and the first 4094 of the 5000 letters.
  Mark(too_long.substr(0, kBuf - 1));
  EXPECT_EQ(Check(too_long, script), 1);
  // The script's directory comes from its first 4095 characters: here "/srv/a////...", whose
  // directory is "/srv", not the "/srv/a" of the whole name.
  const std::string long_script = "/srv/a" + slashes + "index.php";
  // The cut name is "/srv/a" and 4089 slashes; dirname ignores trailing slashes and then drops
  // "a", the last component left.
  Mark("/srv/x.php");
  EXPECT_EQ(Check("x.php", long_script), 1);
  Mark("/srv/a/y.php");
  EXPECT_EQ(Check("y.php", long_script), 0);
}

}  // namespace
