// consumer_cxx: a C++ program built against an installed copy of the library through
// find_package(zelt), linked with zelt::zelt (shared) or zelt::zelt_static.
//
//   consumer_cxx DB_DIR
//
// Loads the legacy database in DB_DIR and runs two chain checks: a flow that the rule of
// consumer_db.json matches and one that it does not. Exit status 0 when both verdicts are the
// expected ones, 1 otherwise.
#include <cstdio>
#include <string>

#include "zelt/zelt.h"

namespace {

struct Expected {
  const char *flow;
  int result;
  int recognizer;
  int chain_id;
};

constexpr Expected kChecks[] = {
    {"e|k|f|", 1, RECOGNIZER_COMMON, 10001},
    {"k|f|e|", 0, 0, 0},
};

bool Check(const Expected &want) {
  std::string flow = want.flow;  // the check may change the flow in place
  chain_result result{};
  zelt_check_chain(nullptr, &result, 0, "eval", flow.data(), flow.size(), 0, 0);
  std::printf("%s: RESULT %d RECOGNIZER %d CHAIN_ID %d\n", want.flow, result.result,
              result.recognizer, result.chain_id);
  return result.result == want.result && result.recognizer == want.recognizer &&
         result.chain_id == want.chain_id;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer_cxx DB_DIR\n");
    return 1;
  }
  if (zelt_set_opts_base_dir(argv[1]) != 0 || zelt_make_global_copy(nullptr) != 0) {
    std::fprintf(stderr, "consumer_cxx: cannot load the database in %s\n", argv[1]);
    return 1;
  }
  zelt_set_cur_php_fname("/var/www/html/index.php", nullptr, 0);
  bool ok = true;
  for (const Expected &want : kChecks) ok = Check(want) && ok;
  zelt_free_queue();
  zelt_free_global_copy();
  return ok ? 0 : 1;
}
