/*
 * Builds databases in memory as byte strings: legacy files from JSON descriptions, combined files,
 * whitelists and compiled patterns from values written here. The legacy writer works on a
 * directory, so its output goes through a temporary one and is read back; combined databases are
 * filled in as a CombinedDatabase and laid out by BuildCombinedImage. SampleCombinedDatabase keeps
 * just the bytes of SampleCombinedImage, while CombinedRegressionFiles overwrites offsets in that
 * image, which ties it to the order of the scanners and function rules set up there.
 */
#include "fuzz/sample_databases.h"

#include <filesystem>
#include <string>


#include "database/combined_format.h"
#include "rules/combined_db_writer.h"
#include "rules/compiled_pcre.h"
#include "rules/legacy_db_writer.h"
#include "rules/rule_source.h"
#include "rules/whitelist_writer.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"

namespace zelt::fuzz {
namespace {

using rules::CombinedBits;
using rules::CombinedChain;
using rules::CombinedConfirmation;
using rules::CombinedDatabase;
using rules::CombinedFilter;
using rules::CombinedFunctionRule;
using rules::CombinedGroup;
using rules::CombinedWords;
using rules::MakeFunctionRule;

// Rule sources; their legacy parts are the samples.
constexpr const char *kDescriptions[] = {
    "testing/fixtures/legacy_sample.json",
    "testing/host/host_legacy.json",
    "demo/sample.json",
};

// A missing file reads as "", so an optional part of a description does not stop the build; the
// seed writer later skips such empty entries.
std::string ReadIfPresent(const std::string &path) {
  return std::filesystem::exists(path) ? rules::ReadFile(path) : std::string();
}

LegacyFiles FilesOf(const rules::LegacyDescription &description, const std::string &name) {
  testing::TempDir dir;
  testing::WriteLegacyFiles(description, dir.path(), /*mapped=*/false);
  LegacyFiles files;
  files.name = name;
  // Read without the existence check used below: the rules file is required, the script and
  // whitelist files are optional.
  files.rules = rules::ReadFile(dir.File(rules::kRulesFile));
  const std::string scripts = dir.File(rules::kScriptRulesDir);
  files.script_index = ReadIfPresent(scripts + "/" + rules::kScriptIndexFile);
  for (const rules::LegacyScript &script : description.scripts) {
    // Skipped scripts leave no gap, so an index into script_rules is not an index into
    // description.scripts. A script that has both parts but no file on disk still adds an empty
    // string.
    if (!script.base || !script.rules) continue;
    files.script_rules.push_back(
        ReadIfPresent(scripts + "/" + *script.base + rules::kScriptRulesSuffix));
  }
  for (const rules::LegacyWhitelist &whitelist : description.whitelists) {
    files.whitelists.push_back(ReadIfPresent(dir.File(whitelist.path)));
  }
  return files;
}

CombinedChain Chain(int32_t id, CombinedWords mask, int32_t group_id, int32_t group_default,
                    int32_t kind = 0) {
  CombinedChain c;
  c.chain_id = id;
  c.chain_kind = kind;
  c.group = CombinedGroup{group_id, group_default};
  c.chain_name = "chain " + std::to_string(id);
  c.mask = std::move(mask);
  return c;
}

CombinedConfirmation Confirmation(uint32_t bit, const char *regex) {
  CombinedConfirmation c;
  c.bit = bit;
  c.regex = regex;
  return c;
}

}  // namespace

std::vector<LegacyFiles> SampleLegacyFiles(const std::string &source_dir) {
  std::vector<LegacyFiles> all;
  for (const char *relative : kDescriptions) {
    const std::string path = source_dir + "/" + relative;
    // The stem becomes the name, e.g. "legacy_sample" for the first path. WriteLegacySeeds
    // compares against that text, so renaming the fixture would silently drop the mapped_header
    // seeds.
    all.push_back(FilesOf(rules::ReadRuleSource(path).legacy,
                          std::filesystem::path(path).stem().string()));
  }
  return all;
}

std::string SampleCombinedDatabase() { return SampleCombinedImage().bytes; }

rules::CombinedImage SampleCombinedImage() {
  CombinedDatabase db;
  db.db_sig = 20250301;
  // Masks below reach bit 71, past the 64 bits of a first word, so a second one is needed;
  // SmallCombinedDatabase stays at bit 30 and below in its masks and needs one.
  db.state_words = 2;
  // Pattern ids from here on select a confirmation by position: "conf" has id 100 and leads to
  // slot 0, "base64" has 102 and leads to slot 2. Slot 1 is deliberately empty and no pattern uses
  // 101. Inserting or removing a slot shifts these pairs.
  db.confirm_base = 100;
  db.initial_state = CombinedWords{0x2};
  db.confirmations = {Confirmation(70, "conf[0-9]+"), std::nullopt,
                      Confirmation(71, "(?i)base64_decode\\s*\\(")};
  // Slot 0 holds a value, so the access through the optional is valid; the same on slot 1 would be
  // undefined behaviour.
  db.confirmations[0]->match_limit = 1000;
  db.scanners = {
      {"flow", {{"e\\|", 64, 0}, {"conf", 100, 0}, {"base64", 102, 0}}},
      {"param", {{"passwd", 65, 0}, {"\\.phtml$", 66, 0}}},
      {"script", {{"admin", 67, 0}}},
      {"param0", {{"^/etc/", 68, 0}}},
      {"param1", {{"^(?:r|rb)$", 69, 0}}},
      {"exclude", {{"tmp_[0-9]+", 1, 0}}},
      {"domain", {{"^evil\\.example$", 1, 0}}},
  };
  db.exclude_scanner = "exclude";
  db.domain_scanner = "domain";

  CombinedFunctionRule eval =
      MakeFunctionRule("eval", 'e', kPdFlagReported | kPdFlagScanFlow | kPdFlagScanParams |
                                        kPdFlagExcludeParamsA);
  eval.flow_scanner = "flow";
  eval.param_scanner = "param";
  eval.filters = {CombinedFilter{67, CombinedBits({1})}};
  // Chain 10001 sits in keyed group 101 with default 0; the other two are in group 0 with default
  // 1. Chain 10002 shows the two-step path: "e\|" gives bit 64, "conf" leads to confirmation 0,
  // whose regex gives bit 70, and the mask needs both. Chain 120001 depends on bit 71 from the
  // base64 confirmation alone.
  eval.chains = {Chain(10001, CombinedBits({64}), 101, 0, 1),
                 Chain(10002, CombinedBits({64, 70}), 0, 1),
                 Chain(120001, CombinedBits({71}), 0, 1)};

  CombinedFunctionRule fopen =
      MakeFunctionRule("fopen", 'o',
                       kPdFlagScanParam0 | kPdFlagScanParam1 | kPdFlagOpenMode | kPdFlagMarkedFile);
  fopen.param0_scanner = "param0";
  fopen.param1_scanner = "param1";
  // Bit 68 comes from the param0 pattern "^/etc/", but no pattern or confirmation here yields 13
  // or 14, nor bits 9 to 11 in the rules below.
  fopen.chains = {Chain(80001, CombinedBits({68, 13}), 0, 1),
                  Chain(80002, CombinedBits({14}), 0, 1, 4)};

  CombinedFunctionRule mail =
      MakeFunctionRule("mail", 'm', kPdFlagMail | kPdFlagDomains | kPdFlagScanScript);
  mail.script_scanner = "script";
  mail.chains = {Chain(10003, CombinedBits({11}), 0, 1), Chain(10004, CombinedBits({10}), 7, 0)};

  // Filled by hand with no name and letter 0, to cover a rule that has neither.
  CombinedFunctionRule unnamed;
  unnamed.letter = 0;
  unnamed.function_flags = kPdFlagExcludeScript | kPdFlagExcludeTest;
  unnamed.chains = {Chain(10005, CombinedBits({9}), 0, 1)};

  // The list copies the rules, so changes to the locals after this line do not reach db. Keep eval
  // first: CombinedRegressionFiles patches function_rules[0] as a user of the flow scanner.
  db.function_rules = {eval, fopen, mail, unnamed};
  CombinedFunctionRule rinit = MakeFunctionRule("rinit", 0, kPdFlagScanFlow | kPdFlagScanParams);
  rinit.flow_scanner = "flow";
  rinit.param_scanner = "param";
  rinit.chains = {Chain(90001, CombinedBits({65}), 0, 1)};
  db.rinit_rule = rinit;
  CombinedFunctionRule mode = MakeFunctionRule("include", 'i', kPdFlagReported | kPdFlagScanFlow);
  mode.flow_scanner = "flow";
  mode.chains = {Chain(10006, CombinedBits({64}), 0, 1)};
  db.mode_rule = mode;
  return rules::BuildCombinedImage(db);
}

// Covers both routes with one scanner: "e\|" gives bit 20 directly, for chain 10001, while "k\|"
// has id 40, equal to confirm_base, and so selects confirmation 0, which gives bit 30 for chain
// 10002.
std::string SmallCombinedDatabase() {
  CombinedDatabase db;
  db.db_sig = 7;
  db.state_words = 1;
  db.confirm_base = 40;
  db.confirmations = {Confirmation(30, "e\\|k")};
  db.scanners = {{"flow", {{"e\\|", 20, 0}, {"k\\|", 40, 0}}}};
  CombinedFunctionRule eval = MakeFunctionRule("eval", 'e', kPdFlagScanFlow);
  eval.flow_scanner = "flow";
  eval.filters = {CombinedFilter{21, CombinedBits({20})}};
  eval.chains = {Chain(10001, CombinedBits({20}), 0, 1), Chain(10002, CombinedBits({30}), 0, 1)};
  db.function_rules = {eval};
  return rules::BuildCombinedImage(db).bytes;
}

std::vector<NamedFile> CombinedRegressionFiles() {
  std::vector<NamedFile> files;
  {
    // A listed scanner, also a function rule's, at an offset near the top of the address range:
    // its address was formed before the offset was found outside the file.
    rules::CombinedImage image = SampleCombinedImage();
    // This is 2^64 - 256. Added to a base address above 255 it wraps to 256 bytes before the base,
    // so comparing the resulting address with the file's end alone would not reveal it.
    const uint64_t wrapping = ~uint64_t{0} - 255;
    image.Put64(image.scanner_list, wrapping);  // the flow scanner, first in the list
    // These are the rules that name "flow"; fopen and mail do not. The list entry and the rules
    // must hold the same offset for the scanner to count as both listed and used.
    for (uint64_t rule : {image.function_rules[0], image.rinit_rule, image.mode_rule}) {
      image.Put64(rule + offsetof(pd_function_rule, flow_scanner), wrapping);
    }
    files.push_back({"scanner-offset-wraps", image.bytes});
  }
  return files;
}

std::string SampleWhitelistV4() {
  return rules::WhitelistV4File({{"", {80001, 7}},
                                   {"/var/www/html/index.php", {10001, 10002, 3}},
                                   {"/site/upload.php", {10003}},
                                   {"a.php", {5}}});
}

// The index.php identifiers are in descending order here and ascending in the version 4 sample, so
// the pair covers both orders.
std::string SampleWhitelistV3() {
  return rules::WhitelistV3File({{"", {80001}},
                                   {"/var/www/html/index.php", {10002, 10001}},
                                   {"/admin/upload.php", {120000}}});
}

std::vector<std::string> SampleExclusionPatterns() {
  std::vector<std::string> files;
  for (const char *regex : {"^/etc/", "(?i)\\.phtml$", "tmp_[0-9]+|/var/www/html/[a-z]+"}) {
    const std::vector<unsigned char> code = rules::CompilePcre(regex);
    // Built from a range because compiled code can contain zero bytes, at which a C-string
    // constructor would stop.
    files.emplace_back(code.begin(), code.end());
  }
  return files;
}

}  // namespace zelt::fuzz
