#include "rules/combined_refusal_text.h"

namespace zelt::rules {
namespace {

constexpr CombinedRefusalText kCombinedRefusals[] = {
    {CombinedRefusal::kPlatform, "platform", "this processor cannot run the scanners", -1},
    {CombinedRefusal::kOpen, "open", "the file cannot be opened", -1},
    {CombinedRefusal::kStat, "stat", "the size of the file cannot be read", -1},
    {CombinedRefusal::kTooShort, "header",
     "shorter than the header and an empty function_rules list", 0},
    {CombinedRefusal::kMap, "map", "the file cannot be mapped", -1},
    {CombinedRefusal::kMagic, "magic", "magic other than 0x3600360036003600", 0},
    {CombinedRefusal::kFormat, "format", "format other than 1792", 8},
    {CombinedRefusal::kFunctionRules, "function_rules",
     "the header's function_rules list runs past the end", 96},
    {CombinedRefusal::kStateWords, "state_words", "state_words outside [1, 4096]", 20},
    {CombinedRefusal::kConfirmBase, "confirm_base", "confirm_base above 64 * state_words", 24},
    {CombinedRefusal::kInitialState, "initial_state",
     "the initial condition set runs past the end", 32},
    {CombinedRefusal::kScannerList, "scanner_list", "the scanner list runs past the end", 56},
    {CombinedRefusal::kFunctionRule, "function_rule", "a function rule record runs past the end",
     -1},
    {CombinedRefusal::kFunctionName, "function_name",
     "a function rule's name is not a string in the file", -1},
    {CombinedRefusal::kFilterList, "filters",
     "a function rule's filters list runs past the end", -1},
    {CombinedRefusal::kFilter, "filter", "a filter with its mask runs past the end", -1},
    {CombinedRefusal::kTargetBit, "target_bit",
     "a filter's target_bit is outside the condition set", -1},
    {CombinedRefusal::kChainList, "chains", "a function rule's chains list runs past the end", -1},
    {CombinedRefusal::kChain, "chain", "a chain with its mask runs past the end", -1},
    {CombinedRefusal::kGroup, "group", "a chain's group record runs past the end", -1},
    {CombinedRefusal::kChainName, "chain_name", "a chain's name is not a string in the file", -1},
    {CombinedRefusal::kExcludeScannerUnlisted, "exclude_scanner",
     "exclude_scanner is not in the scanner list", 64},
    {CombinedRefusal::kDomainScannerUnlisted, "domain_scanner",
     "domain_scanner is not in the scanner list", 72},
    {CombinedRefusal::kRuleScannerUnlisted, "rule_scanner",
     "a scanner of a function rule is not in the scanner list", -1},
    {CombinedRefusal::kScannerAlignment, "scanner_alignment",
     "a listed scanner's offset is not 16-byte aligned", -1},
    {CombinedRefusal::kScannerHeader, "scanner_header",
     "a listed scanner's image header runs past the end", -1},
    {CombinedRefusal::kImageBytecodeAlignment, "scanner_bytecode",
     "a scanner image's bytecode offset is not 16-byte aligned", -1},
    {CombinedRefusal::kImageBytecode, "scanner_bytecode",
     "a scanner image's bytecode starts past the end", -1},
    {CombinedRefusal::kImageLength, "scanner_length",
     "a scanner image's bytecode runs past the end", -1},
    {CombinedRefusal::kScratchAlloc, "scanner",
     "the scanning library refuses a scanner (checksum, platform or version)", -1},
};

constexpr CombinedRefusalText kWholeLoad = {CombinedRefusal::kNone, "combined",
                                           "refused by the combined database load", -1};

}  // namespace

const CombinedRefusalText &TextOf(CombinedRefusal refusal) {
  for (const CombinedRefusalText &t : kCombinedRefusals) {
    if (t.refusal == refusal) return t;
  }
  return kWholeLoad;
}

}  // namespace zelt::rules
