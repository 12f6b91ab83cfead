// zelt_db_writer: writes the database files of a JSON description under a directory laid out
// like the installed one.
//
//   zelt_db_writer [--no-mapped] DESCRIPTION.json OUTPUT_DIR
//   zelt_db_writer --combined DESCRIPTION.json OUTPUT_DIR
//
// The first form reads a legacy description and writes ".rules", ".rulesdump", the whitelists
// and "phpvarnok.compiled.rules/..."; --no-mapped leaves out the mapped twins (".rulesdump",
// ".slistdump", ".sruledump"). The second reads a combined description and writes the combined
// database ".rules.v2" (the unversioned candidate) and nothing else, so that both forms can
// fill one directory.
// Exit status: 0 written, 1 the description or a file failed, 2 usage.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "rules/combined_db_writer.h"
#include "rules/legacy_db_writer.h"

namespace {

int Usage(const char *program) {
  std::fprintf(stderr,
               "usage: %s [--no-mapped] DESCRIPTION.json OUTPUT_DIR\n"
               "       %s --combined DESCRIPTION.json OUTPUT_DIR\n"
               "  legacy description: writes .rules (with .rulesdump unless --no-mapped), the\n"
               "    rules whitelists and the per-script rules under OUTPUT_DIR;\n"
               "  --combined: writes the combined database OUTPUT_DIR/%s only.\n",
               program, program, zelt::rules::kCombinedSecondFile);
  return 2;
}

enum class Mode { kLegacy, kLegacyNoMapped, kCombined };

void Write(Mode mode, const std::string &description_path, const std::string &output_dir) {
  if (mode == Mode::kCombined) {
    const zelt::rules::CombinedDatabase db =
        zelt::rules::ReadCombinedDescription(description_path);
    zelt::rules::WriteCombinedDatabase(
        db, output_dir + "/" + zelt::rules::kCombinedSecondFile);
    return;
  }
  const zelt::rules::LegacyDescription description =
      zelt::rules::ReadLegacyDescription(description_path);
  zelt::rules::WriteLegacyFiles(description, output_dir, mode == Mode::kLegacy);
}

}  // namespace

int main(int argc, char **argv) {
  Mode mode = Mode::kLegacy;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--no-mapped") == 0) {
    mode = Mode::kLegacyNoMapped;
    ++arg;
  } else if (arg < argc && std::strcmp(argv[arg], "--combined") == 0) {
    mode = Mode::kCombined;
    ++arg;
  }
  if (argc - arg != 2) return Usage(argv[0]);
  try {
    Write(mode, argv[arg], argv[arg + 1]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
