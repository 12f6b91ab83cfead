// Writes the seed corpora of the fuzz targets, one directory per target, from the sample
// databases (fuzz/sample_databases.h):
//
//   zelt_fuzz_seeds SOURCE_DIR OUT_DIR
//
// Each seed is an input in the form its target takes (see the target's file).
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "fuzz/load_and_check.h"
#include "fuzz/sample_databases.h"
#include "testing/temp_dir.h"
#include "util/coding.h"

namespace {

namespace fs = std::filesystem;
using namespace zelt::fuzz;

// Empty bytes write nothing, which lets callers pass absent optional files unchecked. A seed is
// identified by target and name together, so names must differ within one target but may repeat
// across targets.
void Seed(const fs::path &out, const char *target, const std::string &name,
          const std::string &bytes) {
  if (bytes.empty()) return;
  fs::create_directories(out / target);
  zelt::rules::WriteFile((out / target / name).string(), bytes);
}

// The string gets its full size first because the encoder writes in place. The low byte comes
// first: 300 becomes 2C 01 00 00.
std::string Fixed32(uint32_t v) {
  std::string s(4, '\0');
  zelt::EncodeFixed32(s.data(), v);
  return s;
}

std::string Fixed64(uint64_t v) {
  std::string s(8, '\0');
  zelt::EncodeFixed64(s.data(), v);
  return s;
}

void WriteLegacySeeds(const fs::path &out, const LegacyFiles &files) {
  Seed(out, "arena_dump", files.name + ".rules", files.rules);
  Seed(out, "arena_image", files.name + ".image", ImageFromDump(files.rules));
  const std::string body = MappedBodyFromDump(files.rules);
  Seed(out, "mapped_dump", files.name + ".body", body);
  // The header target maps the first sample's arena with the header and file length it is given.
  if (files.name == "legacy_sample") {
    // The header is built for the whole body in all three seeds; only the file length after it
    // varies. For a 1000-byte body that is 1000, 500 and no length at all.
    const std::string header = MappedDumpHeader(body.size());
    Seed(out, "mapped_header", "exact", header + Fixed64(body.size()));
    Seed(out, "mapped_header", "short", header + Fixed64(body.size() / 2));
    Seed(out, "mapped_header", "no-length", header);
  }
  if (!files.script_index.empty()) {
    const std::string index = ImageFromDump(files.script_index);
    for (size_t i = 0; i < files.script_rules.size(); ++i) {
      // The prefix tells the target where the index ends: with a 300-byte index and a 200-byte
      // rule image the seed has 504 bytes, and the target leaves 504 - 4 - 300 = 200 for the
      // rules.
      Seed(out, "script_rules", files.name + "-" + std::to_string(i),
           Fixed32(static_cast<uint32_t>(index.size())) + index +
               ImageFromDump(files.script_rules[i]));
    }
  }
  for (size_t i = 0; i < files.whitelists.size(); ++i) {
    Seed(out, "whitelist", files.name + "-" + std::to_string(i), files.whitelists[i]);
  }
  // Inspect takes every installed file as it lies in the base.
  Seed(out, "inspect", files.name + ".rules", files.rules);
  // The check is needed here because the header alone makes the bytes non-empty, so Seed would not
  // skip a missing body.
  if (!body.empty()) Seed(out, "inspect", files.name + ".rulesdump", MappedDumpHeader(body.size()) + body);
  Seed(out, "inspect", files.name + ".slist", files.script_index);
  for (size_t i = 0; i < files.script_rules.size(); ++i) {
    Seed(out, "inspect", files.name + "-" + std::to_string(i) + ".srule", files.script_rules[i]);
  }
  for (size_t i = 0; i < files.whitelists.size(); ++i) {
    Seed(out, "inspect", files.name + "-" + std::to_string(i) + ".whitelist", files.whitelists[i]);
  }
}

}  // namespace

// Returns 2 for wrong usage, 1 when a builder or a write throws, 0 otherwise. Seeds are written as
// they are built, so a failure leaves the earlier ones in OUT_DIR.
int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR OUT_DIR\n", argv[0]);
    return 2;
  }
  try {
    const fs::path out = argv[2];
    for (const LegacyFiles &files : SampleLegacyFiles(argv[1])) WriteLegacySeeds(out, files);
    Seed(out, "combined", "sample", SampleCombinedDatabase());
    Seed(out, "combined", "small", SmallCombinedDatabase());
    for (const NamedFile &file : CombinedRegressionFiles()) {
      Seed(out, "combined", file.name, file.bytes);
    }
    Seed(out, "whitelist", "v4", SampleWhitelistV4());
    Seed(out, "whitelist", "v3", SampleWhitelistV3());
    // Compiled once and kept, since each pattern goes to two targets.
    const std::vector<std::string> patterns = SampleExclusionPatterns();
    for (size_t i = 0; i < patterns.size(); ++i) {
      Seed(out, "exclusion", "pattern-" + std::to_string(i), patterns[i]);
      Seed(out, "inspect", "pattern-" + std::to_string(i), patterns[i]);
    }
    Seed(out, "inspect", "combined", SampleCombinedDatabase());
    Seed(out, "inspect", "combined-small", SmallCombinedDatabase());
    Seed(out, "inspect", "whitelist-v4", SampleWhitelistV4());
    Seed(out, "inspect", "whitelist-v3", SampleWhitelistV3());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
