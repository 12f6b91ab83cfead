#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "request/env_capture_internal.h"
#include "testing/temp_dir.h"
#include "zelt/env.h"
#include "zelt/params.h"

extern char **environ;

namespace zelt {
namespace {

using testing::TempDir;

const char *const kNames[] = {
    "HTTP_HOST",        "SCRIPT_URI",         "SERVER_NAME",        "SERVER_PORT",
    "REMOTE_ADDR",      "SCRIPT_NAME",        "REQUEST_URI",        "QUERY_STRING",
    "DOCUMENT_ROOT",    "REQUEST_SCHEME",     "REQUEST_METHOD",     "PHPE_SCRIPT_URI",
    "HTTP_TEST_SUITE",  "SCRIPT_FILENAME",    "PHPE_REQUEST_URI",   "PHPE_SERVER_NAME",
    "HTTP_JENKINS_JOB", "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH", "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_SCHEME",
};

struct Node {
  std::string value;
  int position;
  int limit;
  bool operator==(const Node &) const = default;
};
void PrintTo(const Node &n, std::ostream *os) {
  *os << "{" << n.position << ", " << n.limit << ", \"" << n.value.substr(0, 40) << "\"}";
}

// The global server list as plain values; also checks the links and the count.
std::vector<Node> Captured() {
  const param_list *list = zelt_get_global_server();
  std::vector<Node> nodes;
  const param_node *last = nullptr;
  for (const param_node *n = list->head; n != nullptr; n = n->next) {
    EXPECT_EQ(n->name, nullptr);
    nodes.push_back({n->value, n->position, n->limit});
    last = n;
  }
  EXPECT_EQ(list->tail, last);
  EXPECT_EQ(list->count, static_cast<int>(nodes.size()));
  return nodes;
}

class EnvCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEnvCaptureState(); }
  void TearDown() override { ResetEnvCaptureState(); }
};

// Fills the list from the given entries as the process environment, then puts the real one
// back.
void CaptureFrom(std::vector<std::string> &entries) {
  std::vector<char *> array;
  for (std::string &e : entries) array.push_back(e.data());
  array.push_back(nullptr);
  char **saved = environ;
  environ = array.data();
  zelt_init_global_server();
  environ = saved;
}

// ---- name test --------------------------------------------------------------------------------

TEST(EnvFilterTest, EveryCapturedNameIsFoundExactlyAndHandedOutFromTheTable) {
  for (const char *name : kNames) {
    const std::string copy = name;
    const char *found = zelt_env_filter_check(copy.data(), static_cast<unsigned>(copy.size()));
    ASSERT_NE(found, nullptr) << name;
    EXPECT_STREQ(found, name);
    EXPECT_NE(found, copy.data());
    EXPECT_EQ(zelt_env_filter_check(name, static_cast<unsigned>(copy.size())), found);
    EXPECT_EQ(zelt_need_save_env_variable((copy + "=v").c_str(), static_cast<int>(copy.size() + 2)),
              1)
        << name;
  }
}

// No name that differs from a captured one in any one byte, in case, or by a byte more or less
// is captured.
TEST(EnvFilterTest, NearNamesAreNotCaptured) {
  for (const char *name : kNames) {
    const std::string n = name;
    for (size_t i = 0; i < n.size(); ++i) {
      for (char replacement : {'#', static_cast<char>(std::tolower(n[i])), 'Z'}) {
        if (replacement == n[i]) continue;
        std::string changed = n;
        changed[i] = replacement;
        EXPECT_EQ(zelt_env_filter_check(changed.data(), static_cast<unsigned>(changed.size())),
                  nullptr)
            << changed;
      }
    }
    EXPECT_EQ(zelt_env_filter_check(n.data(), static_cast<unsigned>(n.size() - 1)), nullptr) << n;
    const std::string longer = n + "S";
    EXPECT_EQ(zelt_env_filter_check(longer.data(), static_cast<unsigned>(longer.size())), nullptr)
        << longer;
  }
}

TEST(EnvFilterTest, LengthSelectsThePrefixOfAnUnterminatedName) {
  const char text[] = {'R', 'E', 'Q', 'U', 'E', 'S', 'T', '_', 'U', 'R', 'I', '_', 'X'};
  const char *found = zelt_env_filter_check(text, 11);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "REQUEST_URI");
  EXPECT_EQ(zelt_env_filter_check(text, 13), nullptr);
  EXPECT_EQ(zelt_env_filter_check(text, 0), nullptr);
  EXPECT_EQ(zelt_env_filter_check(nullptr, 9), nullptr);
}

TEST(EnvFilterTest, EntryNameEndsAtTheFirstEqualsSignOrTheGivenLength) {
  const struct {
    const char *entry;
    int length;
    int expected;
  } cases[] = {
      {"HTTP_HOST=example", 17, 1},
      {"HTTP_HOST=a=b", 13, 1},
      {"QUERY_STRING=", 13, 1},
      {"HTTP_HOST", 9, 1},          // no '=': the whole entry is the name
      {"HTTP_HOST", 100, 1},        // the name also ends at the NUL
      {"HTTP_HOST=example", 9, 1},  // the length ends the name at the '='
      {"HTTP_HOST=example", 5, 0},  // the name is cut to HTTP_
      {"HTTP_HOST=example", 0, 0},
      {"HTTP_HOST=example", -1, 0},
      {"PATH=/bin", 9, 0},
      {"http_host=x", 11, 0},
      {"HTTP_HOSTS=x", 12, 0},
      {"=HTTP_HOST", 10, 0},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zelt_need_save_env_variable(c.entry, c.length), c.expected)
        << c.entry << " " << c.length;
  }
  EXPECT_EQ(zelt_need_save_env_variable(nullptr, 9), 0);
}

// ---- capture from the environment array -------------------------------------------------------

TEST_F(EnvCaptureTest, CapturesRequestVariablesInEnvironmentOrder) {
  const std::string long_entry = "REQUEST_URI=/" + std::string(1500, 'u');
  std::vector<std::string> env = {
      "HTTP_HOST=example", "PATH=/bin",    "QUERY_STRING=", "http_host=lower",
      "HTTP_HOSTS=x",      "HTTP_HOST",    long_entry,      "SERVER_PORT=8080",
  };
  CaptureFrom(env);
  const std::vector<Node> expected = {
      {"HTTP_HOST=example", 1, 17},
      {"QUERY_STRING=", 2, 13},
      {"HTTP_HOST", 3, 9},
      {long_entry.substr(0, 1024), 4, 1024},
      {"SERVER_PORT=8080", 5, 16},
  };
  EXPECT_EQ(Captured(), expected);
}

TEST_F(EnvCaptureTest, EachFillEmptiesTheListFirst) {
  zelt_add_value_to_global_server("kept=no", 100);
  std::vector<std::string> first = {"HTTP_HOST=a", "SERVER_NAME=b"};
  CaptureFrom(first);
  std::vector<std::string> second = {"PATH=/bin", "REMOTE_ADDR=10.0.0.1"};
  CaptureFrom(second);
  EXPECT_EQ(Captured(), (std::vector<Node>{{"REMOTE_ADDR=10.0.0.1", 1, 20}}));
  std::vector<std::string> none = {"PATH=/bin"};
  CaptureFrom(none);
  EXPECT_EQ(zelt_get_global_server()->head, nullptr);
  EXPECT_EQ(zelt_get_global_server()->tail, nullptr);
  EXPECT_TRUE(Captured().empty());
}

// ---- filling by hand --------------------------------------------------------------------------

TEST_F(EnvCaptureTest, AddedValuesAreCutToTheirLimitCappedAt1024) {
  const std::string long_text(1500, 'v');
  zelt_init_global_server_no_env();
  zelt_add_value_to_global_server(nullptr, 5);
  zelt_add_value_to_global_server("abcdef", 3);
  zelt_add_value_to_global_server("abc", 2000);
  zelt_add_value_to_global_server(long_text.c_str(), 2000);
  zelt_add_value_to_global_server(long_text.c_str(), 1024);
  zelt_add_value_to_global_server("abc", 0);
  const std::vector<Node> expected = {
      {"", 1, 5},
      {"abc", 2, 3},
      {"abc", 3, 1024},
      {long_text.substr(0, 1024), 4, 1024},
      {long_text.substr(0, 1024), 5, 1024},
      {"", 6, 0},
  };
  EXPECT_EQ(Captured(), expected);
  EXPECT_EQ(zelt_get_global_server()->failed, 0);
}

TEST_F(EnvCaptureTest, CleanAndNoEnvFillEmptyTheList) {
  for (void (*empty)() : {&zelt_clean_global_server, &zelt_init_global_server_no_env}) {
    zelt_add_value_to_global_server("HTTP_HOST=a", 100);
    zelt_add_value_to_global_server("HTTP_HOST=b", 100);
    empty();
    const param_list *list = zelt_get_global_server();
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(list->count, 0);
    zelt_add_value_to_global_server("HTTP_HOST=c", 100);
    EXPECT_EQ(Captured(), (std::vector<Node>{{"HTTP_HOST=c", 1, 100}}));
    empty();
    empty();  // an empty list empties again
    EXPECT_TRUE(Captured().empty());
  }
}

// Under an address-space limit with the heap used up, an append finds no memory: nothing is
// appended and the failed flag is set, and no later fill clears it. Runs in a child process,
// whose heap is then given up with it.
TEST_F(EnvCaptureTest, AllocationFailureSetsTheFailedFlagForGood) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator does not fail under an address-space limit";
#else
  zelt_add_value_to_global_server("HTTP_HOST=a", 100);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(10);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
    const struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(11);
    // Use the heap up, large blocks first, so that no request of any size is served.
    void *hoard = nullptr;
    for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{64}, size_t{16}}) {
      while (void *block = std::malloc(size)) {
        *static_cast<void **>(block) = hoard;
        hoard = block;
      }
    }
    zelt_add_value_to_global_server("HTTP_HOST=b", 100);
    const param_list *list = zelt_get_global_server();
    const bool failed_once = list->failed == 1 && list->count == 1 && list->head == list->tail &&
                             std::strcmp(list->head->value, "HTTP_HOST=a") == 0;
    while (hoard != nullptr) {
      void *next = *static_cast<void **>(hoard);
      std::free(hoard);
      hoard = next;
    }
    zelt_clean_global_server();
    zelt_init_global_server_no_env();
    zelt_init_global_server();
    zelt_add_value_to_global_server("HTTP_HOST=c", 100);
    const bool kept = list->failed == 1 && list->count == 1;
    _exit(failed_once ? (kept ? 0 : 2) : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the failing append was not refused; 2: flag cleared";
  EXPECT_EQ(zelt_get_global_server()->failed, 0);
#endif
}

// ---- capture from /proc/self/environ ----------------------------------------------------------

constexpr char kChildOutVariable[] = "ZELT_ENV_CAPTURE_CHILD_OUT";
constexpr char kChildTest[] = "EnvCaptureChild.CapturesFromProcEnvironWithoutEnvironmentArray";

// Runs kChildTest in a new instance of this test binary whose whole environment is env (plus
// the sanitizer options of this one), writing to out. True when it exited with status 0.
bool RunChild(std::vector<std::string> env, const std::string &out) {
  env.push_back(std::string(kChildOutVariable) + "=" + out);
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char *value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + kChildTest;
  char program[] = "zelt_tests";
  char *argv[] = {program, filter.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child's list as written by it: per node "position limit length\n" and the value bytes.
std::vector<Node> ReadChildNodes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Node> nodes;
  Node n;
  size_t length = 0;
  while (in >> n.position >> n.limit >> length && in.get() == '\n') {
    n.value.assign(length, '\0');
    in.read(n.value.data(), static_cast<std::streamsize>(length));
    nodes.push_back(n);
  }
  return nodes;
}

// The environment is larger than the first 4096-byte read buffer, twice over, and its
// captured entries lie on both sides of that size.
TEST_F(EnvCaptureTest, ProcessWithoutEnvironmentArrayReadsProcSelfEnviron) {
  TempDir dir;
  const std::string long_entry = "REQUEST_URI=/" + std::string(1500, 'u');
  const std::vector<std::string> env = {
      "HTTP_HOST=example",
      "PATH=/bin",
      "PADDING=" + std::string(9000, 'p'),
      "QUERY_STRING=",
      "http_host=lower",
      long_entry,
      "SERVER_NAME=after.example",
  };
  const std::string out = dir.File("nodes");
  ASSERT_TRUE(RunChild(env, out));
  const std::vector<Node> expected = {
      {"HTTP_HOST=example", 1, 17},
      {"QUERY_STRING=", 2, 13},
      {long_entry.substr(0, 1024), 3, 1024},
      {"SERVER_NAME=after.example", 4, 25},
  };
  EXPECT_EQ(ReadChildNodes(out), expected);
}

TEST(EnvCaptureChild, CapturesFromProcEnvironWithoutEnvironmentArray) {
  const char *out_path = std::getenv(kChildOutVariable);
  if (out_path == nullptr) {
    GTEST_SKIP() << "runs only as a child of ProcessWithoutEnvironmentArrayReadsProcSelfEnviron";
  }
  const std::string out = out_path;
  char **saved = environ;
  environ = nullptr;
  zelt_init_global_server();
  environ = saved;
  FILE *file = std::fopen(out.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  for (const param_node *n = zelt_get_global_server()->head; n != nullptr; n = n->next) {
    std::fprintf(file, "%d %d %zu\n", n->position, n->limit, std::strlen(n->value));
    std::fputs(n->value, file);
  }
  std::fclose(file);
  zelt_clean_global_server();
}

// ---- CRC --------------------------------------------------------------------------------------

TEST(EnvCrcTest, GivesTheCatalogueValues) {
  EXPECT_EQ(zelt_env_gencrc(""), 0xFFu);
  EXPECT_EQ(zelt_env_gencrc("123456789"), 0xF7u);
  EXPECT_EQ(zelt_env_gencrc("HTTP_HOST=x"), 0xE6u);
  EXPECT_EQ(zelt_env_gencrc(nullptr), 0xFFu);
}

// The CRC by its definition: the remainder of I(x) * x^(8n) + M(x) * x^8 modulo
// P(x) = x^8 + x^5 + x^4 + 1 for the initial value I = 0xFF and an n-byte message M, by long
// division of the polynomial's bits, highest degree first.
unsigned ReferenceCrc(const std::string &text) {
  std::vector<unsigned char> dividend(text.begin(), text.end());
  dividend.push_back(0);  // M(x) * x^8
  dividend[0] ^= 0xFF;    // + I(x) * x^(8n): the top byte
  unsigned remainder = 0;
  for (unsigned char byte : dividend) {
    for (int i = 7; i >= 0; --i) {
      remainder = (remainder << 1) | ((byte >> i) & 1u);
      if ((remainder & 0x100u) != 0) remainder ^= 0x131u;
    }
  }
  return remainder;
}

TEST(EnvCrcTest, MatchesThePolynomialRemainderForEveryByteValue) {
  ASSERT_EQ(ReferenceCrc(""), 0xFFu);
  ASSERT_EQ(ReferenceCrc("123456789"), 0xF7u);
  std::string all;
  for (int c = 1; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(zelt_env_gencrc(one.c_str()), ReferenceCrc(one)) << c;
    all += one;
  }
  EXPECT_EQ(zelt_env_gencrc(all.c_str()), ReferenceCrc(all));
}

}  // namespace
}  // namespace zelt
