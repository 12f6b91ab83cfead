// Why the loader refused a legacy arena after it was restored or mapped, for tests;
// zelt_make_global_copy gives only its result codes (3 for the root, 2 for the rest).
#ifndef ZELT_DATABASE_LEGACY_REFUSAL_H
#define ZELT_DATABASE_LEGACY_REFUSAL_H

#include "zelt/database.h"

namespace zelt {

// One value per check, in the order the loader makes them.
enum class LegacyRefusal {
  kNone,
  kNoRoot,         // no pointer table inside the arena, or slot 0 empty
  kRootOutside,    // the db_root at slot 0 runs past the arena's end
  kParamPatterns,  // the param_patterns list leaves the arena or does not end
  kRuleList,       // rule_list leaves the arena or does not end
  kFpTable,        // a false-positive table's entry_lists array runs past the arena's end
  kFpEntries,      // a false-positive entry list leaves the arena or does not end
  kPattern,        // a compiled pattern, its pcre_extra or its study data is not in the arena
  kGroupList,      // group_list leaves the arena or does not end
  kMembers,        // a group's member list leaves the arena or does not end
  kMemberRule,     // a member's rule runs past the arena's end, or (not on rule_list) fails the
                   // checks of a rule used as stored
  kRuleText,       // a rule's text (rule_info, prefix, suffixes, match texts) or its length leaves
                   // the arena
  kFuncFilter,     // a rule's func_filter record or map leaves the arena or does not end
  kParamSet,       // a rule's param_set leaves the arena
  kFpKeys,         // a false-positive table's key set leaves the arena
  kFpEntryText,    // a false-positive entry's value_class leaves the arena
  kGroupName,      // a group's name leaves the arena
  kRootMap,        // func_dict, domain_map, letter_map or func_dict_extra, or a value one of
                   // them leads to, leaves the arena or does not end
  kTargetSet,      // target_set leaves the arena
};

// The root at slot 0 of a loaded arena: kNoRoot, kRootOutside, or kNone with *root set.
LegacyRefusal FindLegacyRoot(void *arena, db_root **root);

// The checked walk the loader makes over a restored or mapped legacy arena (one whose header
// passed shared-storage/arena_check.h): finds the root in slot 0, converts every stored pattern
// to the host byte order (in the documented order) while checking each rule's texts, maps and
// sets, walks the rule groups, then checks the root's maps and target set
// (database/stored_records.h). On kNone *root
// is the root; otherwise the arena may have been partly converted and is to be released. When
// a record of the walk is refused and refused_offset is not NULL, *refused_offset is that
// record's offset in the arena: the one whose field failed, or whose link leaves the arena.
LegacyRefusal CheckLegacyArena(void *arena, db_root **root, uint64_t *refused_offset = nullptr);

// The steps the last CheckLegacyArena took, of the allowance of its arena's size
// (LegacyStepAllowance, database/stored_records.h), for tests and benchmarks.
uint64_t LegacyCheckSteps();

}  // namespace zelt

#endif  // ZELT_DATABASE_LEGACY_REFUSAL_H
