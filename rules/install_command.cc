// zelt_rules install DIR [--to BASE]
#include "rules/install_command.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "rules/install_commit.h"
#include "rules/install_set.h"
#include "zelt/settings.h"

namespace zelt::rules {
namespace {

int Usage() {
  std::fputs("usage: zelt_rules install DIR [--to BASE]\n"
             "  puts the compiled set in DIR in place under BASE (default: the installed base\n"
             "  directory)\n",
             stderr);
  return 2;
}

}  // namespace

int RunInstall(int argc, char **argv) {
  const char *dir = nullptr;
  const char *base = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--to") == 0) {
      // A repeated --to, a missing value and an empty one are all usage errors; the bounds test
      // runs before argv[i + 1] is read.
      if (base != nullptr || i + 1 >= argc || argv[i + 1][0] == '\0') return Usage();
      // Stepping i here consumes the value: for "install DIR --to BASE" i goes from 2 to 3, so
      // BASE is not taken as a second directory on the next pass.
      base = argv[++i];
    } else if (argv[i][0] == '-' || dir != nullptr || argv[i][0] == '\0') {
      return Usage();
    } else {
      dir = argv[i];
    }
  }
  if (dir == nullptr) return Usage();
  if (base == nullptr) base = zelt_get_opts_base_dir();
  try {
    InstallSet(dir, base);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zelt_rules: install: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace zelt::rules
