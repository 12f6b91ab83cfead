// zelt_db_writer: writes the legacy database files of a JSON description under a directory laid
// out like the installed one (".rules", ".rulesdump", "phpvarnok.compiled.rules/...").
//
//   zelt_db_writer [--no-mapped] DESCRIPTION.json OUTPUT_DIR
//
// --no-mapped leaves out the mapped twins (".rulesdump", ".slistdump", ".sruledump").
// Exit status: 0 written, 1 the description or a file failed, 2 usage.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "testing/legacy_db_writer.h"

namespace {

int Usage(const char *program) {
  std::fprintf(stderr, "usage: %s [--no-mapped] DESCRIPTION.json OUTPUT_DIR\n", program);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool mapped = true;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--no-mapped") == 0) {
    mapped = false;
    ++arg;
  }
  if (argc - arg != 2) return Usage(argv[0]);
  const std::string description_path = argv[arg];
  const std::string output_dir = argv[arg + 1];
  try {
    const zelt::testing::LegacyDescription description =
        zelt::testing::ReadLegacyDescription(description_path);
    zelt::testing::WriteLegacyFiles(description, output_dir, mapped);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
