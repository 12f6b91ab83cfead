// Why the combined database file at a path was refused, or loaded without a scanner scratch,
// for tests; zelt_pd_database_init gives only 1 or 0.
#ifndef ZELT_DATABASE_COMBINED_REFUSAL_H
#define ZELT_DATABASE_COMBINED_REFUSAL_H

#include <cstdint>

namespace zelt {

// One value per check of the load, in the order the load makes them.
enum class CombinedRefusal {
  kNone,  // loaded, with a scratch for every scanner

  // Refused: no combined database is loaded afterwards (kPlatform: the loaded one, if any,
  // stays loaded).
  kPlatform,       // hs_valid_platform refuses the processor
  kOpen,           // the file cannot be opened
  kStat,           // fstat fails
  kTooShort,       // shorter than the header and an empty function_rules list
  kMap,            // mmap fails
  kMagic,          // magic other than kPdMagic
  kFormat,         // format other than kPdFormat
  kFunctionRules,  // the header's function_rules list runs past the end
  kStateWords,     // state_words outside [1, kPdMaxStateWords]
  kConfirmBase,    // confirm_base above 64 * state_words
  kInitialState,   // the initial condition set runs past the end
  kScannerList,    // the scanner list runs past the end
  kFunctionRule,   // a function rule record runs past the end
  kFunctionName,   // a function rule's name is not a string in the file
  kFilterList,     // a function rule's filters list runs past the end
  kFilter,         // a filter with its mask runs past the end
  kTargetBit,      // a filter's target_bit outside the condition set
  kChainList,      // a function rule's chains list runs past the end
  kChain,          // a chain with its mask runs past the end
  kGroup,          // a chain's group record runs past the end
  kChainName,      // a chain's name is not a string in the file

  // Loaded without scratch: every scan fails and finds nothing.
  kNoScanners,              // the scanner list is none or empty
  kExcludeScannerUnlisted,  // exclude_scanner is not in the scanner list
  kDomainScannerUnlisted,   // domain_scanner is not in the scanner list
  kRuleScannerUnlisted,     // a scanner of a function rule is not in the scanner list
  kScannerAlignment,        // a listed scanner's offset is not 16-byte aligned
  kScannerHeader,           // a listed scanner's image header runs past the end
  kImageBytecodeAlignment,  // an image's bytecode offset is not 16-byte aligned
  kImageBytecode,           // an image's bytecode starts past the end
  kImageLength,             // an image's bytecode runs past the end
  kScratchAlloc,            // hs_alloc_scratch refuses a scanner
};

// True when a load that ended with `reason` left the file loaded.
inline bool CombinedLoaded(CombinedRefusal reason) {
  return reason == CombinedRefusal::kNone || reason >= CombinedRefusal::kNoScanners;
}

// Loads the combined database at `path` as zelt_pd_database_init does once it has chosen the
// file (releasing the loaded one first): 1 when it is loaded afterwards, else 0; *reason says
// which check refused it or left it without scratch, kNone when it loaded with a scratch. When
// that check concerns a record, an offset list or a scanner (kFunctionRule to kChainName,
// kRuleScannerUnlisted to kScratchAlloc) and refused_offset is not NULL, *refused_offset is its
// offset in the file: the function rule, filter or chain record, the list, or the scanner image.
int LoadCombinedWithReason(const char *path, CombinedRefusal *reason,
                           uint64_t *refused_offset = nullptr);

// The checks LoadCombinedWithReason makes of the file at `path`, scanners included, on a
// mapping of its own: what a load would give, while the loaded database (if any) stays as it
// is. One refinement for a writer: a file without a scanner list, which a load takes without
// looking for the scanners its checks would run, gives the unlisted reason of such a scanner
// (kExcludeScannerUnlisted to kRuleScannerUnlisted); kNoScanners then means that no check runs
// a scanner. *refused_offset as for LoadCombinedWithReason.
CombinedRefusal CheckCombinedFile(const char *path, uint64_t *refused_offset = nullptr);

}  // namespace zelt

#endif  // ZELT_DATABASE_COMBINED_REFUSAL_H
