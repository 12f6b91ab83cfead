// The refusal texts of the loaders. Each table lists every value of its enum but kNone, in the
// enum's order; offsets are those of the file's header fields (arena dump: dump_header; mapped
// dump: mmapdumpfile, then the arena header at 32; combined: pd_header).

#include "database/refusal_text.h"

namespace zelt {
namespace {

template <typename Enum>
struct Entry {
  Enum refusal;
  RefusalText text;
};

constexpr Entry<CombinedRefusal> kCombined[] = {
    {CombinedRefusal::kPlatform, {"platform", "this processor cannot run the scanners", -1}},
    {CombinedRefusal::kOpen, {"open", "the file cannot be opened", -1}},
    {CombinedRefusal::kStat, {"stat", "the size of the file cannot be read", -1}},
    {CombinedRefusal::kTooShort,
     {"header", "shorter than the header and an empty function_rules list", 0}},
    {CombinedRefusal::kMap, {"map", "the file cannot be mapped", -1}},
    {CombinedRefusal::kMagic, {"magic", "magic other than 0x3600360036003600", 0}},
    {CombinedRefusal::kFormat, {"format", "format other than 1792", 8}},
    {CombinedRefusal::kFunctionRules,
     {"function_rules", "the header's function_rules list runs past the end", 96}},
    {CombinedRefusal::kStateWords, {"state_words", "state_words outside [1, 4096]", 20}},
    {CombinedRefusal::kConfirmBase, {"confirm_base", "confirm_base above 64 * state_words", 24}},
    {CombinedRefusal::kInitialState,
     {"initial_state", "the initial condition set runs past the end", 32}},
    {CombinedRefusal::kScannerList, {"scanner_list", "the scanner list runs past the end", 56}},
    {CombinedRefusal::kFunctionRule,
     {"function_rule", "a function rule record runs past the end", -1}},
    {CombinedRefusal::kFunctionName,
     {"function_name", "a function rule's name is not a string in the file", -1}},
    {CombinedRefusal::kFilterList,
     {"filters", "a function rule's filters list runs past the end", -1}},
    {CombinedRefusal::kFilter, {"filter", "a filter with its mask runs past the end", -1}},
    {CombinedRefusal::kTargetBit,
     {"target_bit", "a filter's target_bit is outside the condition set", -1}},
    {CombinedRefusal::kChainList,
     {"chains", "a function rule's chains list runs past the end", -1}},
    {CombinedRefusal::kChain, {"chain", "a chain with its mask runs past the end", -1}},
    {CombinedRefusal::kGroup, {"group", "a chain's group record runs past the end", -1}},
    {CombinedRefusal::kChainName,
     {"chain_name", "a chain's name is not a string in the file", -1}},
    {CombinedRefusal::kNoScanners, {"scanner_list", "the scanner list is none or empty", 56}},
    {CombinedRefusal::kExcludeScannerUnlisted,
     {"exclude_scanner", "exclude_scanner is not in the scanner list", 64}},
    {CombinedRefusal::kDomainScannerUnlisted,
     {"domain_scanner", "domain_scanner is not in the scanner list", 72}},
    {CombinedRefusal::kRuleScannerUnlisted,
     {"rule_scanner", "a scanner of a function rule is not in the scanner list", -1}},
    {CombinedRefusal::kScannerAlignment,
     {"scanner_alignment", "a listed scanner's offset is not 16-byte aligned", -1}},
    {CombinedRefusal::kScannerHeader,
     {"scanner_header", "a listed scanner's image header runs past the end", -1}},
    {CombinedRefusal::kImageBytecodeAlignment,
     {"scanner_bytecode", "a scanner image's bytecode offset is not 16-byte aligned", -1}},
    {CombinedRefusal::kImageBytecode,
     {"scanner_bytecode", "a scanner image's bytecode starts past the end", -1}},
    {CombinedRefusal::kImageLength,
     {"scanner_length", "a scanner image's bytecode runs past the end", -1}},
    {CombinedRefusal::kScratchAlloc,
     {"scanner", "the scanning library refuses a scanner (checksum, platform or version)", -1}},
};

constexpr Entry<LegacyRefusal> kLegacy[] = {
    {LegacyRefusal::kNoRoot, {"root", "no pointer table inside the arena, or slot 0 empty", -1}},
    {LegacyRefusal::kRootOutside,
     {"root", "the db_root at slot 0 runs past the arena's end", -1}},
    {LegacyRefusal::kParamPatterns,
     {"param_patterns", "the param_patterns list leaves the arena or does not end", -1}},
    {LegacyRefusal::kRuleList, {"rule_list", "rule_list leaves the arena or does not end", -1}},
    {LegacyRefusal::kFpTable,
     {"fp_table", "a false-positive table's entry_lists array runs past the arena's end", -1}},
    {LegacyRefusal::kFpEntries,
     {"fp_entries", "a false-positive entry list leaves the arena or does not end", -1}},
    {LegacyRefusal::kPattern,
     {"pattern", "a compiled pattern, its pcre_extra or its study data is not in the arena", -1}},
    {LegacyRefusal::kGroupList, {"group_list", "group_list leaves the arena or does not end", -1}},
    {LegacyRefusal::kMembers,
     {"members", "a group's member list leaves the arena or does not end", -1}},
    {LegacyRefusal::kMemberRule,
     {"member_rule",
      "a member's rule runs past the arena's end or fails the checks of a stored rule", -1}},
    {LegacyRefusal::kRuleText, {"rule_text", "a rule's text or its length leaves the arena", -1}},
    {LegacyRefusal::kFuncFilter,
     {"func_filter", "a rule's func_filter record or map leaves the arena or does not end", -1}},
    {LegacyRefusal::kParamSet, {"param_set", "a rule's param_set leaves the arena", -1}},
    {LegacyRefusal::kFpKeys, {"fp_keys", "a false-positive table's key set leaves the arena", -1}},
    {LegacyRefusal::kFpEntryText,
     {"fp_entry_text", "a false-positive entry's value_class leaves the arena", -1}},
    {LegacyRefusal::kGroupName, {"group_name", "a group's name leaves the arena", -1}},
    {LegacyRefusal::kRootMap,
     {"root_map",
      "func_dict, domain_map, letter_map or func_dict_extra, or a value one of them leads to, "
      "leaves the arena or does not end",
      -1}},
    {LegacyRefusal::kTargetSet, {"target_set", "target_set leaves the arena", -1}},
};

constexpr Entry<dump::Refusal> kDump[] = {
    {dump::Refusal::kNoPath, {"open", "the file cannot be opened", -1}},
    {dump::Refusal::kOpen, {"open", "the file cannot be opened", -1}},
    {dump::Refusal::kHeaderRead, {"header", "fewer than the 21 bytes of the dump header", 0}},
    {dump::Refusal::kTag, {"tag", "tag other than 28", 0}},
    {dump::Refusal::kDataSizeZero, {"data_size", "data_size is 0", 1}},
    {dump::Refusal::kCrcZero, {"crc", "stored crc is 0", 9}},
    {dump::Refusal::kDataSizeLimit, {"data_size", "data_size of 2^31 or more", 1}},
    {dump::Refusal::kDataSizeBelowHeader,
     {"data_size", "data_size below the 56-byte arena header", 1}},
    {dump::Refusal::kFileSize, {"file_size", "the size of the file cannot be read", -1}},
    {dump::Refusal::kRelocCount,
     {"reloc_count", "the relocation entries do not fit in the file", 13}},
    {dump::Refusal::kNoData, {"data", "the file holds no data byte", -1}},
    {dump::Refusal::kDataMostlyMissing,
     {"data", "more than half of the data are missing at the end", -1}},
    {dump::Refusal::kSeekData, {"data", "the data cannot be reached", -1}},
    {dump::Refusal::kAlloc, {"data", "no memory for the data", -1}},
    {dump::Refusal::kDataRead, {"data", "the data cannot be read", -1}},
    {dump::Refusal::kChecksum, {"checksum", "the CRC of the data differs from the stored crc", 9}},
    {dump::Refusal::kSeekEntries,
     {"relocation", "the relocation entries cannot be reached", -1}},
    {dump::Refusal::kEntryRead, {"relocation", "a relocation entry cannot be read", -1}},
    {dump::Refusal::kEntryPos,
     {"relocation", "a relocation entry's pointer field does not lie in the arena", -1}},
    {dump::Refusal::kEntryTarget,
     {"relocation", "a relocation entry's target does not lie in the arena", -1}},
    {dump::Refusal::kEntryOrder,
     {"relocation",
      "a relocation entry's field starts before the end of the previous entry's", -1}},
    {dump::Refusal::kEntryValue,
     {"relocation", "a relocation entry's stored pointer disagrees with its target", -1}},
    {dump::Refusal::kArenaMagic, {"arena_magic", "arena magic other than 12345", -1}},
    {dump::Refusal::kArenaSize, {"arena_size", "arena_size other than data_size", -1}},
    {dump::Refusal::kOutputOpen, {"output", "the output cannot be opened", -1}},
    {dump::Refusal::kOutputUntag, {"output", "the output's tag cannot be cleared", -1}},
    {dump::Refusal::kOutputLength, {"output", "the output cannot be given its length", -1}},
    {dump::Refusal::kOutputMap, {"output", "the output cannot be mapped", -1}},
    {dump::Refusal::kOutputSync, {"output", "the output's data cannot be synced", -1}},
};

constexpr Entry<dump::MapRefusal> kMap[] = {
    {dump::MapRefusal::kNoPath, {"open", "the file cannot be opened", -1}},
    {dump::MapRefusal::kOpen, {"open", "the file cannot be opened", -1}},
    {dump::MapRefusal::kHeaderRead,
     {"header", "fewer than the 32 bytes of the mapped header", 0}},
    {dump::MapRefusal::kNoAddress, {"mmap_ptr", "mmap_ptr is 0: the file is corrupted", 8}},
    {dump::MapRefusal::kTag, {"tag", "tag word other than 28", 0}},
    {dump::MapRefusal::kHeaderSize, {"header_size", "header_size other than 32", 16}},
    {dump::MapRefusal::kDataSizeZero, {"data_size", "data_size is 0", 24}},
    {dump::MapRefusal::kSizeOverflow, {"data_size", "header_size + data_size overflows", 24}},
    {dump::MapRefusal::kFileSize, {"file_size", "the size of the file cannot be read", -1}},
    {dump::MapRefusal::kShortFile,
     {"data_size", "the file is shorter than header_size + data_size", 24}},
    {dump::MapRefusal::kMap, {"map", "the file cannot be mapped", -1}},
    {dump::MapRefusal::kElsewhere,
     {"mmap_ptr",
      "the recorded address range is taken in this process, so the arena's absolute pointers "
      "cannot be used",
      8}},
    {dump::MapRefusal::kArenaTooSmall,
     {"data_size", "data_size below the 56-byte arena header", 24}},
    {dump::MapRefusal::kArenaMagic, {"arena_magic", "arena magic other than 12345", 32 + 4}},
    {dump::MapRefusal::kArenaSize, {"arena_size", "arena_size other than data_size", 32 + 8}},
    {dump::MapRefusal::kArenaRover,
     {"arena_rover", "rover neither NULL nor a block header of the mapped arena", 32 + 16}},
    {dump::MapRefusal::kArenaPointerTable,
     {"pointer_table", "pointer_table neither NULL nor a block holding its slots", 32 + 24}},
};

template <typename Enum, size_t N>
RefusalText Find(const Entry<Enum> (&table)[N], Enum refusal) {
  for (const Entry<Enum> &e : table) {
    if (e.refusal == refusal) return e.text;
  }
  return RefusalText{nullptr, nullptr, -1};
}

}  // namespace

RefusalText TextOf(CombinedRefusal refusal) { return Find(kCombined, refusal); }
RefusalText TextOf(LegacyRefusal refusal) { return Find(kLegacy, refusal); }
RefusalText TextOf(dump::Refusal refusal) { return Find(kDump, refusal); }
RefusalText TextOf(dump::MapRefusal refusal) { return Find(kMap, refusal); }

}  // namespace zelt
