// zelt_rules: the rules tool. Makes, installs and reads the files of a rules database.
//
//   zelt_rules compile SOURCE -o DIR
//   zelt_rules install DIR [--to BASE]
//   zelt_rules inspect FILE|DIR [--json]
//   zelt_rules package DIR --name NAME --version VERSION [-o OUTDIR] [--maintainer TEXT]
//   zelt_rules --help | -h | --version
//
// Each subcommand is built from its own files (rules/<name>_command.h).
#include <cstdio>
#include <cstring>

#include "rules/compile_command.h"
#include "rules/inspect_command.h"
#include "rules/install_command.h"
#include "rules/package_command.h"
#include "rules/staging.h"

#ifndef ZELT_VERSION_STRING
#error "ZELT_VERSION_STRING is set by the build"
#endif

namespace {

struct Subcommand {
  const char *name;
  int (*run)(int argc, char **argv);
  const char *usage;
};

constexpr Subcommand kSubcommands[] = {
    {"compile", zelt::rules::RunCompile, "compile SOURCE -o DIR"},
    {"install", zelt::rules::RunInstall, "install DIR [--to BASE]"},
    {"inspect", zelt::rules::RunInspect, "inspect FILE|DIR [--json]"},
    {"package", zelt::rules::RunPackage,
     "package DIR --name NAME --version VERSION [-o OUTDIR] [--maintainer TEXT]"},
};

void PrintUsage(FILE *to) {
  std::fputs("usage:", to);
  const char *lead = " ";
  for (const Subcommand &s : kSubcommands) {
    std::fprintf(to, "%szelt_rules %s\n", lead, s.usage);
    lead = "       ";
  }
  std::fprintf(to, "%szelt_rules --help | -h | --version\n", lead);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const char *command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::printf("zelt_rules %s\n", ZELT_VERSION_STRING);
    return 0;
  }
  // An interrupted command removes its staging (rules/staging.h).
  const zelt::rules::InterruptCleanup interrupts;
  for (const Subcommand &s : kSubcommands) {
    if (std::strcmp(command, s.name) == 0) return s.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "zelt_rules: unknown command \"%s\"\n", command);
  PrintUsage(stderr);
  return 2;
}
