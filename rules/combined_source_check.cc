#include "rules/combined_source_check.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "database/combined_format.h"
#include "rules/json_reader.h"

namespace zelt::rules {
namespace {

using json::Fail;
using json::Item;
using json::Member;

// Bits of word 0 that the check sets itself, as bit values, with what sets them.
struct FixedBit {
  uint64_t value;
  const char *role;
};

constexpr FixedBit kBitsTheCheckSets[] = {
    {kPdFlagScanFlow, "copied from function_flags 0x4, the flow scan"},
    {kPdFlagScanParams, "copied from function_flags 0x8, the parameter scan"},
    {kPdFlagScanScript, "copied from function_flags 0x10, the script-name scan"},
    {0x80, "set by an exclusion-list match on a parameter"},
    {0x400, "set by a domain black-list match"},
    {0x800, "set by the mail heuristic"},
    {0x2000, "set when a parameter names a danger-marked file"},
    {0x4000, "set by the danger-marked-file or exclusion test"},
};

// What the check does to word 0 before the filters, besides the scans and the tests.
constexpr uint64_t kCopiedFromFlags = kPdFlagScanFlow | kPdFlagScanParams | kPdFlagScanScript;
constexpr uint64_t kBitFallback = 0x2;               // cleared by every filter that fires
constexpr uint64_t kBitExcludeArgsCleared = 0x100;   // by an exclusion match on a parameter
constexpr uint64_t kBitExcludeScriptCleared = 0x200; // by one on the script name
constexpr uint64_t kBitOpenMode = 0x1000;            // by the open-mode test of the mode_rule

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The fixed role of condition bit `bit`, when the check sets it.
const FixedBit *BitTheCheckSets(uint64_t bit) {
  if (bit >= 64) return nullptr;
  for (const FixedBit &b : kBitsTheCheckSets) {
    if (b.value == uint64_t{1} << bit) return &b;
  }
  return nullptr;
}

std::string Reserved(uint64_t bit, const FixedBit &fixed) {
  return std::to_string(bit) + " is condition bit " + Hex(fixed.value) + ", which is reserved: " +
         fixed.role;
}

// f(rule, place, is_mode_rule) for every function rule of the database.
template <typename F>
void ForEachFunctionRule(const CombinedDatabase &db, F f) {
  for (size_t i = 0; i < db.function_rules.size(); ++i) {
    f(db.function_rules[i], Item("/function_rules", i), false);
  }
  if (db.mode_rule) f(*db.mode_rule, std::string("/mode_rule"), true);
  if (db.rinit_rule) f(*db.rinit_rule, std::string("/rinit_rule"), false);
}

// The scanners whose matches set condition bits: those a function rule scans with. The
// exclusion and domain scanners only say whether they matched.
std::set<std::string> BitSettingScanners(const CombinedDatabase &db) {
  std::set<std::string> names;
  ForEachFunctionRule(db, [&](const CombinedFunctionRule &r, const std::string &, bool) {
    for (const std::optional<std::string> *s : {&r.flow_scanner, &r.param_scanner,
                                                &r.script_scanner, &r.param0_scanner,
                                                &r.param1_scanner}) {
      if (*s) names.insert(**s);
    }
  });
  return names;
}

// Match ids below confirm_base are the bits they set.
void CheckScannerIds(const CombinedDatabase &db) {
  const std::set<std::string> bit_setting = BitSettingScanners(db);
  for (size_t i = 0; i < db.scanners.size(); ++i) {
    const CombinedScanner &s = db.scanners[i];
    if (!bit_setting.contains(s.name)) continue;
    for (size_t j = 0; j < s.patterns.size(); ++j) {
      const uint32_t id = s.patterns[j].id;
      if (id >= db.confirm_base) continue;
      if (const FixedBit *fixed = BitTheCheckSets(id)) {
        Fail(Member(Item(Member(Item("/scanners", i), "patterns"), j), "id"),
             "match id " + Reserved(id, *fixed) + "; a match would pose as that test");
      }
    }
  }
}

void CheckConfirmationBits(const CombinedDatabase &db) {
  for (size_t i = 0; i < db.confirmations.size(); ++i) {
    const std::optional<CombinedConfirmation> &c = db.confirmations[i];
    if (!c) continue;
    if (const FixedBit *fixed = BitTheCheckSets(c->bit)) {
      Fail(Member(Item("/confirmations", i), "bit"),
           "bit " + Reserved(c->bit, *fixed) + "; a confirmed match would pose as that test");
    }
  }
}

// The bits of the set that every call of rule's function has when its chains are tried: the
// initial set and the bits copied from function_flags, less every bit the check may clear for
// this function.
CombinedWords BitsOfEveryCall(const CombinedDatabase &db, const CombinedFunctionRule &rule,
                              bool is_mode_rule) {
  const size_t words = db.state_words > 0 ? static_cast<size_t>(db.state_words) : 0;
  CombinedWords bits(words, 0);
  if (words == 0) return bits;
  if (db.initial_state) {
    for (size_t i = 0; i < words && i < db.initial_state->size(); ++i) {
      bits[i] = (*db.initial_state)[i];
    }
  }
  bits[0] |= rule.function_flags & kCopiedFromFlags;
  uint64_t cleared = 0;
  if (!rule.filters.empty()) cleared |= kBitFallback;
  if (db.exclude_scanner) {
    if (rule.function_flags & (kPdFlagExcludeParamsA | kPdFlagExcludeParamsB)) {
      cleared |= kBitExcludeArgsCleared;
    }
    if (rule.function_flags & kPdFlagExcludeScript) cleared |= kBitExcludeScriptCleared;
  }
  if (is_mode_rule && (rule.function_flags & kPdFlagOpenMode)) cleared |= kBitOpenMode;
  bits[0] &= ~cleared;
  for (const CombinedFilter &f : rule.filters) {
    if (f.target_bit < 0 || static_cast<size_t>(f.target_bit) / 64 >= words) continue;
    bits[f.target_bit / 64] &= ~(uint64_t{1} << (f.target_bit % 64));
  }
  return bits;
}

void WarnOfChainsThatMatchEveryCall(const CombinedDatabase &db, SourceWarnings &warnings) {
  ForEachFunctionRule(db, [&](const CombinedFunctionRule &r, const std::string &at,
                              bool is_mode_rule) {
    const CombinedWords every_call = BitsOfEveryCall(db, r, is_mode_rule);
    for (size_t j = 0; j < r.chains.size(); ++j) {
      const CombinedChain &c = r.chains[j];
      if (!c.group) continue;  // never selected
      bool empty = true;
      bool only_every_call = true;
      for (size_t k = 0; k < c.mask.size(); ++k) {
        const uint64_t have = k < every_call.size() ? every_call[k] : 0;
        if (c.mask[k] != 0) empty = false;
        if ((c.mask[k] & have) != c.mask[k]) only_every_call = false;
      }
      if (!only_every_call) continue;
      warnings.push_back(
          {Member(Item(at + "/chains", j), "mask"),
           empty ? "the mask is empty: the chain matches every call of its function"
                 : "the mask requires only bits that every call of its function has (copied "
                   "from function_flags, or in initial_state and never cleared for it): the "
                   "chain matches every call"});
    }
  });
}

}  // namespace

void CheckCombinedConditionBits(const CombinedDatabase &db, SourceWarnings &warnings) {
  CheckScannerIds(db);
  CheckConfirmationBits(db);
  WarnOfChainsThatMatchEveryCall(db, warnings);
}

}  // namespace zelt::rules
