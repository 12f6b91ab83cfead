// Small, real databases of every kind the loaders read, built by the test writers: the seeds of
// the fuzz targets and the subjects of the corruption test.
//
// The legacy databases come from the readable descriptions kept in the source tree (the sample
// fixture, the host test's database and the demo's); the combined database is described here.
// Every builder throws std::runtime_error when a writer fails.
#ifndef ZELT_FUZZ_SAMPLE_DATABASES_H
#define ZELT_FUZZ_SAMPLE_DATABASES_H

#include <string>
#include <vector>

#include "rules/combined_db_writer.h"

namespace zelt::fuzz {

// The legacy files of one description, as a database builder writes them.
struct LegacyFiles {
  std::string name;          // of the description
  std::string rules;         // ".rules", an arena dump
  std::string script_index;  // "autorules.slist", "" when the description has no scripts
  std::vector<std::string> script_rules;  // the ".srule" files, in the order of the scripts
  std::vector<std::string> whitelists;    // the whitelist files
};

// The descriptions under source_dir (testing/fixtures/legacy_sample.json first).
std::vector<LegacyFiles> SampleLegacyFiles(const std::string &source_dir);

// A combined database with scanners over every input, confirmations, filters, chains in two
// groups, a request-initialisation rule and a mode rule.
std::string SampleCombinedDatabase();
// Its image, which records where the scanners lie.
rules::CombinedImage SampleCombinedImage();
// The same database with one state word and a single function rule: the smallest useful file.
std::string SmallCombinedDatabase();

// Combined files that once made the loader or the checks fault, each with what it exercises;
// kept in the seed corpus so that every run of the target tries them again.
struct NamedFile {
  std::string name;
  std::string bytes;
};
std::vector<NamedFile> CombinedRegressionFiles();

// Whitelist files of both versions: a global list and lists for the sample scripts.
std::string SampleWhitelistV4();
std::string SampleWhitelistV3();

// Exclusion-list files: compiled patterns as the exclusion check uses them.
std::vector<std::string> SampleExclusionPatterns();

}  // namespace zelt::fuzz

#endif  // ZELT_FUZZ_SAMPLE_DATABASES_H
