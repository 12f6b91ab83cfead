// zelt_flow_check: one chain check of the rules database against a call sequence.
//
//   zelt_flow_check FUNCTION_NAME FLOW [SCRIPT_NAME]
//
// Loads the rules database once, makes SCRIPT_NAME the current script, runs the chain check for
// FUNCTION_NAME and FLOW with no parameters and no log mode, and prints three lines:
//
//   RECOGNIZER: <recognizer>     0 none, 4 common, 5 internal
//   CHAIN_ID: <chain id>         0 when no rule matched
//   RESULT: <result>             0 or 1
//
// Exit status: 255 fewer than two arguments, 254 an empty flow, 252 the database cannot be
// loaded, 0 the three lines were printed. A non-empty ZELT_OPTS_DIR names the directory of the
// installed files in place of "/usr/share/zelt-php-opts/".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelt/chain.h"
#include "zelt/loader.h"
#include "zelt/settings.h"

namespace {

constexpr char kUsageLine[] = "Should be arg 1 & 2: zelt_flow_check mail \"ev|kl|fg\"\n";
constexpr char kUsageArgs[] = "First arg is function name(for is_mail rules), second - flow";
constexpr char kEmptyFlow[] = "Flow shouldn't be empty\n";
constexpr char kLoadFailed[] = "Can't read .rules file\n";
constexpr char kDefaultScriptName[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

constexpr int kExitUsage = 255;
constexpr int kExitEmptyFlow = 254;
constexpr int kExitLoadFailed = 252;

// The installed files are looked for under ZELT_OPTS_DIR when it is set and not empty. false
// when it is set but cannot be used as the base directory (longer than 4095 characters).
bool ApplyOptsDirFromEnvironment() {
  const char *dir = std::getenv("ZELT_OPTS_DIR");
  if (dir == nullptr || dir[0] == '\0') return true;
  return zelt_set_opts_base_dir(dir) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs(kUsageLine, stderr);
    std::fputs(kUsageArgs, stderr);
    return kExitUsage;
  }
  const char *function_name = argv[1];
  char *flow = argv[2];
  const size_t flow_length = std::strlen(flow);
  if (flow_length == 0) {
    std::fputs(kEmptyFlow, stderr);
    return kExitEmptyFlow;
  }

  if (!ApplyOptsDirFromEnvironment() || zelt_make_global_copy(nullptr) != 0) {
    std::fputs(kLoadFailed, stderr);
    return kExitLoadFailed;
  }

  zelt_set_cur_php_fname(argc > 3 ? argv[3] : kDefaultScriptName, nullptr, 0);

  chain_result result;
  std::memset(&result, 0, sizeof result);
  zelt_check_chain(nullptr, &result, 0, function_name, flow, flow_length, 0, 0);

  std::printf("RECOGNIZER: %d\n", result.recognizer);
  std::printf("CHAIN_ID: %d\n", result.chain_id);
  std::printf("RESULT: %d\n", result.result);
  std::fflush(stdout);

  zelt_free_queue();
  zelt_free_global_copy();
  return 0;
}
