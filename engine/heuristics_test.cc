#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <pcre.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "request/settings_internal.h"
#include "rules/compiled_pcre.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "zelt/database.h"
#include "zelt/engine.h"
#include "zelt/params.h"
#include "zelt/settings.h"

namespace zelt {
namespace {

using testing::TempDir;

class HeuristicsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    ResetLibraryState();
    zelt_set_opts_base_dir(nullptr);
    zelt_free_func_params_new();
  }
  static void SetParams(const std::vector<std::string> &values) {
    zelt_free_func_params_new();
    for (const auto &v : values) ASSERT_EQ(zelt_add_func_param_new(v.data(), v.size()), 0);
  }
};

// A pattern compiled by PCRE; `code` points into `bytes`, so the pair is not copied.
struct Compiled {
  std::vector<unsigned char> bytes;
  pcre *code;
  explicit Compiled(const std::string &pattern)
      : bytes(rules::CompilePcre(pattern)), code(reinterpret_cast<pcre *>(bytes.data())) {}
  Compiled(const Compiled &) = delete;
  Compiled &operator=(const Compiled &) = delete;

  // The compiled form as the exclusion-list file holds it.
  std::string Bytes() const { return std::string(bytes.begin(), bytes.end()); }
};

// text as a PCRE literal.
std::string Quote(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '/') out += '\\';
    out += c;
  }
  return out;
}

// ---- exclusion list -------------------------------------------------------------------------

// A site under a temporary directory and an exclusion file in it, loaded as the installed one.
class ExcludeListTest : public HeuristicsTest {
 protected:
  void SetUp() override {
    HeuristicsTest::SetUp();
    char *real = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    free(real);
    std::filesystem::create_directories(root_ + "/site/uploads");
    rules::WriteFile(root_ + "/site/uploads/x.php", "<?php\n");
    script_ = root_ + "/site/index.php";
    ASSERT_EQ(zelt_set_opts_base_dir(root_.c_str()), 0);
  }

  void LoadExclusionFile(const std::string &bytes) {
    rules::WriteFile(root_ + "/pd-combined-compiled", bytes);
    zelt_load_exclude_list(nullptr);
    ASSERT_NE(Settings().exclude_list_data, nullptr);
  }

  TempDir dir_;
  std::string root_;
  std::string script_;
};

TEST_F(ExcludeListTest, ParameterPathsAreMatchedResolvedOrAsWritten) {
  // Resolved paths of existing files, unresolved ones as written; "^$" would match an empty
  // parameter, which is never tried.
  Compiled pattern("^" + Quote(root_ + "/site/uploads/x.php") + "$|^uploads/missing\\.php$|^$");
  LoadExclusionFile(pattern.Bytes());
  zelt_set_cur_php_fname(script_.c_str(), nullptr, 1);
  const struct {
    std::vector<std::string> params;
    int expected;
  } cases[] = {
      {{}, 0},
      {{"uploads/x.php"}, 1},  // relative, existing: by its resolved path
      {{"./uploads/../uploads/x.php"}, 1},
      {{root_ + "/site/uploads/x.php"}, 1},
      {{"uploads/missing.php"}, 1},  // does not resolve: as written
      {{"./uploads/missing.php"}, 0},
      {{"x.php"}, 0},
      {{""}, 0},
      {{"one", "", "uploads/x.php"}, 1},
  };
  for (const auto &c : cases) {
    SetParams(c.params);
    EXPECT_EQ(zelt_check_exclude_list(), c.expected) << ::testing::PrintToString(c.params);
  }

  SetParams({"uploads/x.php"});
  zelt_set_exclude_list_opt(0);
  EXPECT_EQ(zelt_check_exclude_list(), 0);
  zelt_set_exclude_list_opt(1);
  EXPECT_EQ(zelt_check_exclude_list(), 1);
  zelt_free_exclude_list();
  EXPECT_EQ(zelt_check_exclude_list(), 0);
}

TEST_F(ExcludeListTest, DamagedPatternMatchesNothing) {
  LoadExclusionFile(std::string(256, 'x'));
  zelt_set_cur_php_fname(script_.c_str(), nullptr, 1);
  SetParams({"uploads/x.php", "anything"});
  EXPECT_EQ(zelt_check_exclude_list(), 0);
}

// A file cut anywhere short of the size its compiled header records is never executed (ASan
// proves nothing past the copy is read).
TEST_F(ExcludeListTest, TruncatedPatternIsNeverExecuted) {
  Compiled pattern("^" + Quote(root_ + "/site/uploads/x.php") + "$");
  const std::string bytes = pattern.Bytes();
  zelt_set_cur_php_fname(script_.c_str(), nullptr, 1);
  SetParams({"uploads/x.php"});
  int mtime = 1000;
  for (size_t cut : {size_t{1}, size_t{8}, size_t{63}, size_t{64}, bytes.size() - 1}) {
    rules::WriteFile(root_ + "/pd-combined-compiled", bytes.substr(0, cut));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ++mtime;
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/pd-combined-compiled").c_str(), times, 0), 0);
    zelt_load_exclude_list(nullptr);
    ASSERT_NE(Settings().exclude_list_data, nullptr) << cut;
    EXPECT_EQ(zelt_check_exclude_list(), 0) << cut;
  }
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  rules::WriteFile(root_ + "/pd-combined-compiled", bytes);
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/pd-combined-compiled").c_str(), times, 0), 0);
  zelt_load_exclude_list(nullptr);
  EXPECT_EQ(zelt_check_exclude_list(), 1);
}

// A pattern whose header names character tables (an address pcre_exec would follow) is never
// executed, nor one whose bytecode needs more than the match limits: both match nothing.
TEST_F(ExcludeListTest, HostilePatternIsRefusedOrBounded) {
  zelt_set_cur_php_fname(script_.c_str(), nullptr, 1);
  std::string tables = Compiled("uploads").Bytes();
  const uint64_t address = 0x10;
  std::memcpy(&tables[48], &address, sizeof address);
  LoadExclusionFile(tables);
  SetParams({"uploads/x.php"});
  EXPECT_EQ(zelt_check_exclude_list(), 0);

  // (a+)+$ backtracks exponentially on a run of a's that ends otherwise: without a match limit
  // this check would not end in any reasonable time.
  // A later modification time than the first file's, so that the new file is loaded.
  const time_t later = time(nullptr) + 1000;
  const timespec times[2] = {{later, 0}, {later, 0}};
  rules::WriteFile(root_ + "/pd-combined-compiled", Compiled("(a+)+$").Bytes());
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/pd-combined-compiled").c_str(), times, 0), 0);
  zelt_load_exclude_list(nullptr);
  ASSERT_NE(Settings().exclude_list_data, nullptr);
  SetParams({std::string(40, 'a') + "b"});
  EXPECT_EQ(zelt_check_exclude_list(), 0);
  SetParams({"aaa"});
  EXPECT_EQ(zelt_check_exclude_list(), 1);
}

// ---- mail heuristic -------------------------------------------------------------------------

TEST_F(HeuristicsTest, MailHeuristicReadsThePortOfEachSocketFunction) {
  const struct {
    const char *function;
    std::vector<std::string> params;
    int expected;
  } cases[] = {
      {"mail", {}, 1},
      {"Mail", {}, 0},
      {"mailx", {}, 0},
      {"fsockopen", {"smtp.example.com", "587"}, 1},
      {"fsockopen", {"smtp.example.com", "25abc"}, 1},  // reading stops at the letters
      {"fsockopen", {"smtp.example.com", "2525"}, 0},
      {"fsockopen", {"smtp.example.com", " +465"}, 1},
      {"fsockopen", {"smtp.example.com", "x25"}, 0},
      {"fsockopen", {"smtp.example.com", "4294967321"}, 1},  // 2^32 + 25 taken as a 32-bit int
      {"fsockopen", {"smtp.example.com", ""}, 0},
      {"fsockopen", {"smtp.example.com"}, 0},
      {"pfsockopen", {"smtp.example.com", "25"}, 1},
      {"Fsockopen", {"smtp.example.com", "25"}, 0},
      {"stream_socket_client", {"smtp.example.com:25"}, 1},
      {"stream_socket_client", {"tcp://smtp.example.com:25"}, 0},  // read after the FIRST ':'
      {"stream_socket_client", {"smtp.example.com"}, 0},
      {"stream_socket_client", {""}, 0},
      {"stream_socket_client", {}, 0},
      {"stream_socket_client", {std::string(250, 'h') + ":465"}, 1},
      {"stream_socket_client", {std::string(253, 'h') + ":25"}, 0},  // 255 bytes read: ":2"
      {"stream_socket_client", {std::string(300, 'h') + ":25"}, 0},  // the ':' is not read
      {"socket_connect", {"socket", "smtp.example.com", "465"}, 1},
      {"socket_connect", {"socket", "smtp.example.com", "80"}, 0},
      {"socket_connect", {"socket", "smtp.example.com"}, 0},
      {"socket_connect", {"socket", "smtp.example.com", ""}, 0},
      {"curl_exec", {"smtp.example.com", "25", "25"}, 0},
  };
  for (const auto &c : cases) {
    SetParams(c.params);
    EXPECT_EQ(zelt_check_mail_heuristic(c.function), c.expected)
        << c.function << " " << ::testing::PrintToString(c.params);
  }
  EXPECT_EQ(zelt_check_mail_heuristic(nullptr), 0);
}

// ---- parameter condition --------------------------------------------------------------------

TEST_F(HeuristicsTest, ParameterConditionHoldsOnThePrefixOrPattern) {
  Compiled php("a\\.php$");
  Compiled www("^www");
  // The store keeps an inner NUL's recorded length and fills the slot with NULs behind it.
  Compiled after_nul("^ab\\x00{3}$");
  const struct {
    uint32_t kind;
    const char *text;
    int32_t text_len;
    pcre *pattern;
    int32_t pattern_count;
    int index;
    std::vector<std::string> params;
    int expected;
  } cases[] = {
      {0, nullptr, 0, nullptr, 0, 1, {"/var/www/a.php"}, 1},  // no condition, even past count
      {3, "/usr", 4, www.code, 1, 0, {"/var/www/a.php"}, 1},
      {1, "/var/", 5, nullptr, 0, 0, {"/var/www/a.php"}, 1},
      {1, "/var/www/a.php", 14, nullptr, 0, 0, {"/var/www/a.php"}, 1},
      {1, "/var/www/a.phpX", 15, nullptr, 0, 0, {"/var/www/a.php"}, 0},  // longer than the value
      {1, "/usr", 4, nullptr, 0, 0, {"/var/www/a.php"}, 0},
      {1, "/vaX", 3, nullptr, 0, 0, {"/var/www/a.php"}, 1},  // only text_len bytes compared
      {1, "", 0, nullptr, 0, 0, {"/var/www/a.php"}, 1},
      {1, "hel", 3, nullptr, 0, 1, {"/var/www/a.php", "hello"}, 1},
      {1, "hel", 3, nullptr, 0, 1, {"hello"}, 0},  // index not below the count
      {1, "hel", 3, nullptr, 0, -1, {"hello"}, 0},
      {1, "hel", -1, nullptr, 0, 0, {"hello"}, 0},  // malformed length
      {1, nullptr, 3, nullptr, 0, 0, {"hello"}, 0},
      {2, nullptr, 0, php.code, 1, 0, {"/var/www/a.php"}, 1},  // not anchored
      {2, nullptr, 0, www.code, 1, 0, {"/var/www/a.php"}, 0},
      {2, nullptr, 0, php.code, 0, 0, {"/var/www/a.php"}, 0},  // no pattern present
      {2, nullptr, 0, php.code, 1, 1, {"/var/www/a.php"}, 0},
      {2, nullptr, 0, after_nul.code, 1, 0, {std::string("ab\0cd", 5)}, 1},  // recorded length
      {2, nullptr, 0, after_nul.code, 1, 0, {std::string("ab\0c", 4)}, 0},
  };
  for (const auto &c : cases) {
    SetParams(c.params);
    alignas(8) match_slot condition{};
    condition.match_kind = c.kind;
    condition.text = c.text;
    condition.text_len = c.text_len;
    condition.pattern.code = c.pattern;
    condition.pattern.pattern_count = c.pattern_count;
    EXPECT_EQ(zelt_precheck_param_fop(&condition, c.index), c.expected)
        << "kind " << c.kind << ", text " << (c.text != nullptr ? c.text : "(null)")
        << ", index " << c.index;
  }
  SetParams({});
  EXPECT_EQ(zelt_precheck_param_fop(nullptr, 0), 1);
}

// ---- domain names ---------------------------------------------------------------------------

TEST_F(HeuristicsTest, DomainNameIsTheHostPartOfAUrl) {
  const struct {
    std::string source;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"a:/", "a:/"},  // up to 3 characters: unchanged
      {"http://www.example.com:8080/path", "example.com"},
      {"https://hosts", "hosts"},
      {"example.com/path/to", "example.com"},
      {"www.example.com", "example.com"},
      {"http://www.a", "a"},
      {"http://WWW.example.com", "WWW.example.com"},  // lower case only
      {"ftp://a/b", "a/b"},                           // 3 characters after the scheme
      {"http://", ""},
      {"http://www.", ""},
      {"user:pw@host", "user"},
      {"a://b://c.com", "b"},  // the first "://"
      {"http://" + std::string(300, 'h') + "/x", std::string(255, 'h')},
  };
  for (const auto &c : cases) {
    char destination[257];
    std::memset(destination, 'x', sizeof destination);
    zelt_extract_domain_name(c.source.c_str(), destination);
    EXPECT_EQ(std::string(destination), c.expected) << c.source;
    EXPECT_EQ(destination[256], 'x') << c.source;  // 256 bytes at most
  }
}

TEST_F(HeuristicsTest, ShortDomainSourcesAreCopiedWithNulFill) {
  char destination[256];
  std::memset(destination, 'x', sizeof destination);
  zelt_extract_domain_name("", destination);
  EXPECT_EQ(std::string(destination, 255), std::string(255, '\0'));
  EXPECT_EQ(destination[255], 'x');

  std::memset(destination, 'x', sizeof destination);
  zelt_extract_domain_name("ab", destination);
  EXPECT_EQ(std::string(destination, 255), "ab" + std::string(253, '\0'));

  std::memset(destination, 'x', sizeof destination);
  zelt_extract_domain_name(nullptr, destination);
  EXPECT_EQ(destination[0], '\0');
  zelt_extract_domain_name("http://example.com", nullptr);
}

}  // namespace
}  // namespace zelt
