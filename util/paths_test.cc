/*
 * Exercises the path helpers, zelt_hex and zelt_is_valid_ptr through tables of inputs and expected
 * results, with extra weight on buffer limits. The path functions build on each other:
 * zelt_resolve_path works on the text alone, zelt_realpath_local joins a relative path to a base
 * and normalises it, and zelt_translate_to_real_path passes that candidate to realpath(3), so only
 * its tests need real files and links. Guard bytes behind the output buffers reveal writes past
 * the end. The pointer test keeps a process-wide cache, which its fixture clears around each test.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/path_internal.h"
#include "zelt/paths.h"

namespace {

constexpr size_t kBuf = ZELT_PATH_BUFFER_SIZE;

// A path buffer with guard bytes behind it that must stay untouched.
struct GuardedPath {
  static constexpr char kGuard = '\x5a';
  char bytes[kBuf + 16];
  // Filling the whole array, not just the guard, also means that a missing NUL is not hidden by a
  // zero byte that happened to be there.
  GuardedPath() { std::memset(bytes, kGuard, sizeof bytes); }
  char *out() { return bytes; }
  bool GuardIntact() const {
    for (size_t i = kBuf; i < sizeof bytes; ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
};

// "/" followed by components of 'a' until the text is length characters long.
std::string LongAbsolute(size_t length) {
  // A slash is added whenever the size is a multiple of 100, so slashes stand at indexes 0, 100,
  // 200 and so on, and no component is longer than 99 characters.
  std::string path = "/";
  while (path.size() < length) path += (path.size() % 100 == 0) ? '/' : 'a';
  // Normalising drops a final slash, which would make the result one character shorter than asked
  // for.
  if (path.back() == '/') path.back() = 'b';
  return path;
}

TEST(ResolvePathTest, NormalisesLexically) {
  struct Case {
    const char *path;
    const char *resolved;
  };
  // Dot components are recognised only between two slashes, so "/a/.." and the start of "../x"
  // stay as they are. In "a/../b" the "a" is dropped and the slash before "b" is then copied,
  // which turns a relative path into "/b". In "/a/../" the text is empty when the final slash
  // comes, so that slash is kept.
  const Case cases[] = {
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/../../z", "/z"},
      {"/a/b/c/../../../../d", "/d"},
      {"///a///b///", "/a/b"},
      {"/a/.", "/a/."},
      {"/a/..", "/a/.."},
      {"a/./b", "a/b"},
      {"a/../b", "/b"},
      {"../x", "../x"},
      {"/", "/"},
      {"/./", "/"},
      {"/../b", "/b"},
      {"//", "/"},
      {"/a/", "/a"},
      {"/a/../", "/"},
      {"/.x/..y/...", "/.x/..y/..."},
      {"/a/.x/../b", "/a/b"},
      {"/a/./../b", "/b"},
      {"/a/b/.//../c", "/a/c"},
      {"a", "a"},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    GuardedPath buf;
    ASSERT_EQ(zelt_resolve_path(c.path, buf.out()), buf.out());
    EXPECT_STREQ(buf.out(), c.resolved);
  }
  char out[kBuf];
  EXPECT_EQ(zelt_resolve_path(nullptr, out), nullptr);
  EXPECT_EQ(zelt_resolve_path("/a", nullptr), nullptr);
}

TEST(ResolvePathTest, ResultIsLimitedTo4095Characters) {
  struct Case {
    std::string path;
    const char *name;
    bool fits;
    size_t resolved_length;
  };
  // At 4095 characters the text is full. A final slash or "/./" after it still succeeds because
  // neither appends anything.
  const std::string fits = LongAbsolute(4095);
  const Case cases[] = {
      {fits, "4095 characters", true, 4095},
      {LongAbsolute(4096), "4096 characters", false, 0},
      {LongAbsolute(100000), "100000 characters", false, 0},
      {fits + "/", "4095 and a final slash", true, 4095},
      {fits + "/./", "4095 and /./", true, 4095},
      {"/x" + std::string(20000, '/') + "y", "a long run of slashes", true, 4},
      {"/" + std::string(5000, 'a') + "/../b", "too long before a /../ removes it", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GuardedPath buf;
    char *result = zelt_resolve_path(c.path.c_str(), buf.out());
    // Checked before the branch on fits, so that refused inputs are covered as well.
    EXPECT_TRUE(buf.GuardIntact());
    if (!c.fits) {
      EXPECT_EQ(result, nullptr);
      EXPECT_STREQ(buf.out(), "");
      continue;
    }
    ASSERT_EQ(result, buf.out());
    EXPECT_EQ(std::strlen(buf.out()), c.resolved_length);
  }
  // A full text gives room back when /../ removes a component: more than 4095 characters
  // pass through in all, but the text never holds more.
  GuardedPath buf;
  const std::string tail(50, 'c');
  ASSERT_EQ(zelt_resolve_path((fits + "/../" + tail).c_str(), buf.out()), buf.out());
  // The last slash of fits is at index 4000. "/../" cuts the text back to 4000 characters, and the
  // slash and 50-character tail bring it to 4051.
  EXPECT_EQ(std::string(buf.out()), fits.substr(0, fits.rfind('/')) + "/" + tail);
  EXPECT_TRUE(buf.GuardIntact());
}

TEST(RealpathLocalTest, JoinsRelativePathsToTheBase) {
  struct Case {
    const char *path;
    const char *base;
    const char *result;
  };
  // An empty base adds no separator, so "x" stays relative. The base "/" gives "//x", which the
  // second normalisation reduces to "/x". An empty path leaves "/var/www/", whose final slash is
  // dropped. An absolute path never uses the base.
  const Case cases[] = {
      {"x.php", "/var/www", "/var/www/x.php"},
      {"../y", "/var/www/a", "/var/www/y"},
      {"x", "", "x"},
      {"x", "/", "/x"},
      {"./x", "/var//www/", "/var/www/x"},
      {"/etc//passwd", "/ignored", "/etc/passwd"},
      {"/a/../b", "", "/b"},
      {"", "/var/www", "/var/www"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " against " + c.base);
    GuardedPath buf;
    ASSERT_EQ(zelt_realpath_local(c.path, c.base, buf.out(), kBuf), buf.out());
    EXPECT_STREQ(buf.out(), c.result);
  }
}

TEST(RealpathLocalTest, LongInputsFailOrAreCutWithinTheBuffer) {
  const std::string long_absolute = LongAbsolute(9000);
  const std::string base = LongAbsolute(4000);
  GuardedPath buf;
  // An absolute path too long to normalise is copied as given, cut to fit.
  ASSERT_EQ(zelt_realpath_local(long_absolute.c_str(), "/b", buf.out(), kBuf), buf.out());
  EXPECT_EQ(std::string(buf.out()), long_absolute.substr(0, kBuf - 1));
  EXPECT_TRUE(buf.GuardIntact());

  struct Case {
    std::string path;
    std::string base;
    const char *name;
  };
  // The second case adds up to 4000 + 1 + 96 = 4097, over the limit of 4095. Unlike a long
  // absolute path, a long relative one is never cut: the call fails.
  const Case failures[] = {
      {"x", LongAbsolute(4096), "base too long"},
      {std::string(96, 'p'), base, "joined text of 4097 characters"},
      {std::string(50000, 'p'), "/b", "relative path far too long"},
  };
  for (const Case &c : failures) {
    SCOPED_TRACE(c.name);
    GuardedPath out;
    EXPECT_EQ(zelt_realpath_local(c.path.c_str(), c.base.c_str(), out.out(), kBuf), nullptr);
    EXPECT_TRUE(out.GuardIntact());
  }
  // Joined text of exactly 4095 characters fits.
  GuardedPath fits;
  const std::string rel(4095 - 4000 - 1, 'p');
  ASSERT_NE(zelt_realpath_local(rel.c_str(), base.c_str(), fits.out(), kBuf), nullptr);
  EXPECT_EQ(std::strlen(fits.out()), 4095u);
}

TEST(RealpathLocalTest, CopyRespectsTheOutputSize) {
  char out[8];
  std::memset(out, 'Z', sizeof out);
  ASSERT_EQ(zelt_realpath_local("file.php", "/var/www", out, 5), out);
  // With a size of 5 the copy keeps four characters and puts the NUL in out[4], so out[5] must be
  // untouched.
  EXPECT_STREQ(out, "/var");
  EXPECT_EQ(out[5], 'Z');
  // One byte has room for the NUL alone, which still counts as success; a size of 0 cannot hold
  // even that and is refused.
  ASSERT_EQ(zelt_realpath_local("x", "/", out, 1), out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(zelt_realpath_local("x", "/", out, 0), nullptr);
  EXPECT_EQ(zelt_realpath_local("x", nullptr, out, 8), nullptr);
  EXPECT_EQ(zelt_realpath_local(nullptr, "/", out, 8), nullptr);
}

class TranslateToRealPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // realpath(3) of the directory itself: the temporary directory may sit behind a link.
    char real[kBuf];
    ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
    root_ = real;
    ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0700), 0);
    zelt::rules::WriteFile(root_ + "/sub/file.php", "<?php");
    // The target is relative, so it is resolved from the directory that holds the link and leads
    // to root_/sub.
    ASSERT_EQ(symlink("sub", (root_ + "/link").c_str()), 0);
  }
  zelt::testing::TempDir dir_;
  std::string root_;
};

TEST_F(TranslateToRealPathTest, ResolvesLinksOfExistingPaths) {
  struct Case {
    std::string path;
    std::string base;
    std::string result;
  };
  // Dot components are removed from the text before realpath(3) sees the path. The second case
  // therefore asks for root_/link/file.php, and only then is the link followed to sub.
  const Case cases[] = {
      {"link/file.php", root_, root_ + "/sub/file.php"},
      {"../link/./file.php", root_ + "/sub", root_ + "/sub/file.php"},
      {root_ + "//link/../link/file.php", "/ignored", root_ + "/sub/file.php"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    GuardedPath buf;
    EXPECT_EQ(zelt_translate_to_real_path(c.path.c_str(), c.base.c_str(), buf.out(), kBuf), 0);
    EXPECT_EQ(std::string(buf.out()), c.result);
  }
}

// The resolved path needs out_size - 1 characters and its NUL: one character more is refused,
// and nothing is written past the buffer.
TEST_F(TranslateToRealPathTest, ResolvedPathMustLeaveRoomForItsNul) {
  const std::string resolved = root_ + "/sub/file.php";
  const int length = static_cast<int>(resolved.size());
  struct Case {
    int out_size;
    int result;
  };
  for (const Case c : {Case{length, 1}, Case{length + 1, 0}}) {
    SCOPED_TRACE(c.out_size);
    // The buffer has one byte more than the function is told about, and that byte shows any write
    // past out_size.
    std::vector<char> buf(static_cast<size_t>(c.out_size) + 1, 'Z');
    // The candidate with "link" is one character longer than the resolved path with "sub". At
    // length + 1 it is cut in out, yet the call succeeds because realpath(3) gets the uncut local
    // copy.
    EXPECT_EQ(zelt_translate_to_real_path("link/file.php", root_.c_str(), buf.data(), c.out_size),
              c.result);
    EXPECT_EQ(buf[static_cast<size_t>(c.out_size)], 'Z');
    if (c.result == 0) {
      EXPECT_EQ(std::string(buf.data()), resolved);
    }
  }
}

TEST_F(TranslateToRealPathTest, FailureLeavesTheLexicalCandidate) {
  GuardedPath buf;
  EXPECT_EQ(zelt_translate_to_real_path("link/missing.php", root_.c_str(), buf.out(), kBuf), 1);
  // The name still contains "link": out is overwritten with the resolved path only after
  // realpath(3) has succeeded and the result is known to fit.
  EXPECT_EQ(std::string(buf.out()), root_ + "/link/missing.php");

  // A resolved path that does not fit a short buffer is refused, not cut.
  char small[16];
  EXPECT_EQ(zelt_translate_to_real_path("link/file.php", root_.c_str(), small, sizeof small), 1);
  EXPECT_EQ(std::string(small), (root_ + "/link/file.php").substr(0, 15));

  // A relative path whose joined text is too long cannot even give a candidate.
  const std::string rel(5000, 'r');
  GuardedPath too_long;
  EXPECT_EQ(zelt_translate_to_real_path(rel.c_str(), root_.c_str(), too_long.out(), kBuf), 1);
  EXPECT_TRUE(too_long.GuardIntact());
  // An absolute path far beyond the limit is cut into the candidate and does not resolve.
  const std::string huge = root_ + "/" + std::string(20000, 'h');
  GuardedPath cut;
  EXPECT_EQ(zelt_translate_to_real_path(huge.c_str(), "/", cut.out(), kBuf), 1);
  EXPECT_EQ(std::strlen(cut.out()), kBuf - 1);
  EXPECT_TRUE(cut.GuardIntact());
}

TEST(HexTest, WritesSignificantDigitsOnly) {
  struct Case {
    uint64_t value;
    const char *text;
  };
  const Case cases[] = {
      {0, ""},
      {1, "1"},
      {15, "f"},
      {16, "10"},
      {255, "ff"},
      {4096, "1000"},
      {0xdeadbeefull, "deadbeef"},
      {0x8000000000000000ull, "8000000000000000"},
      {UINT64_MAX, "ffffffffffffffff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // 64 bits give at most 16 digits, which with the NUL fill out[0] to out[16]; out[17] is the
    // guard.
    char out[18];
    std::memset(out, 'Z', sizeof out);
    // Zero has no significant digit, so it gives an empty text and a count of 0, not "0".
    EXPECT_EQ(zelt_hex(c.value, out), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(out[17], 'Z');
  }
}

class ValidPtrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pages found by earlier calls would widen the known range and could answer for addresses that
    // a test expects to be looked up.
    zelt::ResetValidPtrCache();
    page_ = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  }
  void TearDown() override { zelt::ResetValidPtrCache(); }
  uint64_t page_ = 0;
};

TEST_F(ValidPtrTest, FirstPageAndUnmappedAddressesAreInvalid) {
  EXPECT_EQ(zelt_is_valid_ptr(0), 0);
  // The address is masked down to its page start, here 0, and page 0 is rejected without asking
  // the system.
  EXPECT_EQ(zelt_is_valid_ptr(page_ - 1), 0);
  EXPECT_EQ(zelt_is_valid_ptr(0xffffffffffff0000ull), 0);  // kernel half
  int on_stack = 0;
  EXPECT_EQ(zelt_is_valid_ptr(reinterpret_cast<uintptr_t>(&on_stack)), 1);
  // The address need not be aligned, since only its page start is looked up.
  EXPECT_EQ(zelt_is_valid_ptr(reinterpret_cast<uintptr_t>(&page_) + 3), 1);
}

TEST_F(ValidPtrTest, PagesBetweenKnownValidPagesCountAsValid) {
  // One mapping of three pages guarantees that they are adjacent; unmapping the middle one leaves
  // a hole at a known address between two mapped pages.
  void *map = mmap(nullptr, 3 * page_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const uint64_t first = reinterpret_cast<uintptr_t>(map);
  const uint64_t hole = first + page_;
  const uint64_t last = first + 2 * page_;
  ASSERT_EQ(munmap(reinterpret_cast<void *>(hole), page_), 0);

  EXPECT_EQ(zelt_is_valid_ptr(hole + 8), 0);  // nothing known yet: the system is asked
  EXPECT_EQ(zelt_is_valid_ptr(first + 1), 1);
  EXPECT_EQ(zelt_is_valid_ptr(hole + 8), 0);  // still outside [first, first]
  EXPECT_EQ(zelt_is_valid_ptr(last + page_ - 1), 1);
  // The failed lookups of the hole left the cache alone; only the two successful ones moved its
  // bounds.
  EXPECT_EQ(zelt::ValidPtrCacheState().lowest_valid_page, first);
  EXPECT_EQ(zelt::ValidPtrCacheState().highest_valid_page, last);
  // The hole is still unmapped. The cache keeps only a lowest and a highest page, so everything
  // between them is answered with 1 before mincore(2) is reached.
  EXPECT_EQ(zelt_is_valid_ptr(hole + 8), 1);  // inside the known range: not asked again

  munmap(map, page_);
  munmap(reinterpret_cast<void *>(last), page_);
}

}  // namespace
