// The combined-database check, its scan callbacks and the request-initialisation checks.
//
// Records are read in place in the read-only mapping through packed structs and DecodeFixed64;
// what a successful load guarantees about them is listed in database/combined_format.h. The
// check does not trust more than that: a bit number from a confirmation entry or a filter is
// used only when it lies inside the set, so no file can make the check write past the set.
//
// Work per check: one hs_scan per scanner the rule's flags ask for (at most 10 per parameter
// loop), a fixed test or two, one pass over the filters and at most one over the chains, each
// reading state_words words per record. Nothing is allocated: the set (kPdMaxStateWords words,
// 32 KiB at most, of which state_words are used) and the domain buffer live on the stack.

#include <hs/hs_runtime.h>
#include <pcre.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "database/combined_format.h"
#include "database/database_internal.h"
#include "database/whitelist_internal.h"
#include "engine/engine_internal.h"
#include "engine/verdict_internal.h"
#include "request/settings_internal.h"
#include "util/coding.h"
#include "util/compiled_pattern.h"
#include "zelt/buffers.h"
#include "zelt/chain.h"
#include "zelt/combined_check.h"
#include "zelt/engine.h"
#include "zelt/matcher.h"
#include "zelt/params.h"
#include "zelt/paths.h"
#include "zelt/settings.h"
#include "zelt/stats.h"

namespace zelt {
namespace {

// =============================================================================================
// Constants
// =============================================================================================

// Condition-set bits of word 0 with fixed roles.
constexpr uint64_t kBitFallback = 0x2;
constexpr uint64_t kBitsCopiedFromFlags = 0x1C;  // scan flow, parameters, script name
constexpr uint64_t kBitExcludeArgsSet = 0x80;
constexpr uint64_t kBitExcludeArgsCleared = 0x100;
constexpr uint64_t kBitExcludeScriptCleared = 0x200;
constexpr uint64_t kBitDomain = 0x400;
constexpr uint64_t kBitMail = 0x800;
constexpr uint64_t kBitOpenMode = 0x1000;
constexpr uint64_t kBitMarkedFile = 0x2000;
constexpr uint64_t kBitExcludeTest = 0x4000;

// Required bits of a chain's word 0 that upper-case the newest flow code, and the one that
// gives category 2.
constexpr uint64_t kUppercaseBits = 0x7DE8;
constexpr uint64_t kCategoryTwoBit = kBitExcludeTest;

constexpr int kScanStop = -3;  // returned by the callbacks whose scans stop at the first match
constexpr int kMaxParams = ZELT_PARAM_SLOTS;
constexpr int kExclusionMinLength = 5;  // the exclusion and domain scans skip shorter values
constexpr size_t kDomainBufferSize = 256;

constexpr uint32_t kCounterBase = 400;        // + the function's signed letter
constexpr uint32_t kCounterRequestInit = 301;

// =============================================================================================
// Records of the mapping
// =============================================================================================

template <typename Record>
Record ReadAt(const void *at) {
  Record r;
  std::memcpy(&r, at, sizeof r);
  return r;
}

int32_t StateWords() {
  return std::clamp<int32_t>(PdHeader()->state_words, 1, kPdMaxStateWords);
}

// A list of offsets (filters or chains) as a cursor; after the last entry `at` stays on the
// none offset that ends the list.
struct OffsetList {
  const unsigned char *at;
  bool Next(uint64_t *offset) {
    const uint64_t o = DecodeFixed64(at);
    if (PdIsNone(o)) return false;
    at += 8;
    *offset = o;
    return true;
  }
};

// Every bit of the mask of `words` words at `mask` is in the set. Most masks fail within their
// first lines, but only after a run of words that hold: the words are tested eight at a time
// (a fixed block the compiler turns into vector operations, without a branch per word).
bool MaskHolds(const unsigned char *mask, const uint64_t *set, int32_t words) {
  constexpr int32_t kBlock = 8;
  int32_t i = 0;
  for (; i + kBlock <= words; i += kBlock) {
    uint64_t missing = 0;
    for (int32_t k = 0; k < kBlock; ++k) {
      missing |= DecodeFixed64(mask + 8 * (i + k)) & ~set[i + k];
    }
    if (missing != 0) return false;
  }
  uint64_t missing = 0;
  for (; i < words; ++i) missing |= DecodeFixed64(mask + 8 * i) & ~set[i];
  return missing == 0;
}

// Sets (or clears) bit b when it lies in a set of `words` words.
void SetBit(uint64_t *set, int32_t words, uint64_t b) {
  if (b < 64 * static_cast<uint64_t>(words)) set[b / 64] |= uint64_t{1} << (b % 64);
}
void ClearBit(uint64_t *set, int32_t words, uint64_t b) {
  if (b < 64 * static_cast<uint64_t>(words)) set[b / 64] &= ~(uint64_t{1} << (b % 64));
}

// =============================================================================================
// Scan callbacks
// =============================================================================================

// Whether a match stands; *entry receives the confirmation entry of a confirmed one (NULL for
// an identifier below confirm_base). A damaged or missing entry does not stand.
bool MatchStands(unsigned int id, const scan_context &context, const pd_confirm_entry **entry) {
  *entry = nullptr;
  if (CombinedDb().pd_map == nullptr) return false;
  if (id < PdHeader()->confirm_base) return true;
  const pcre *pattern = nullptr;
  const pcre_extra *extra = nullptr;
  if (!PdFindConfirmation(id, entry, &pattern, &extra)) return false;
  return LimitedPatternMatches(pattern, extra, context.buffer,
                               static_cast<int>(context.length), kAnchoredMatch);
}

// =============================================================================================
// Scans
// =============================================================================================

using MatchHandler = int (*)(unsigned int, unsigned long long, unsigned long long, unsigned int,
                             void *);

// One block scan of the scanner at offset over the bytes, with its context. A none scanner is
// not scanned (HS_SUCCESS, nothing set); without scratch nothing is scanned (a failure).
hs_error_t Scan(uint64_t scanner, hs_scratch_t *scratch, uint64_t *set, const char *bytes,
                uint64_t length, MatchHandler handler) {
  if (PdIsNone(scanner)) return HS_SUCCESS;
  if (scratch == nullptr) return HS_INVALID;
  scan_context context{set, bytes, length};
  return hs_scan(reinterpret_cast<const hs_database_t *>(PdAt(scanner)), bytes,
                 static_cast<unsigned int>(length), 0, scratch, handler, &context);
}

// The inputs of one check: the parameters (at most 10) and the current script name.
struct CheckInputs {
  int count;
  const char *values[kMaxParams];
  int lengths[kMaxParams];
  const char *script;
  size_t script_length;
};

void ReadInputs(CheckInputs *in) {
  in->count = std::min(ParamCount(), kMaxParams);
  for (int i = 0; i < in->count; ++i) {
    in->values[i] = Param(i, &in->lengths[i]);
    if (in->values[i] == nullptr) {
      in->count = i;
      break;
    }
  }
  in->script = zelt_get_cur_php_fname();
  in->script_length = std::strlen(in->script);
}

// The scans of the function's own scanners over the flow, the parameters and the script name.
void ScanOwnInputs(const pd_function_rule &rule, const CheckInputs &in, const char *buffer,
                   uint64_t length, hs_scratch_t *scratch, uint64_t *set) {
  const uint64_t flags = rule.function_flags;
  if ((flags & kPdFlagScanFlow) != 0) {
    Scan(rule.flow_scanner, scratch, set, buffer, length, match_set_index);
  }
  if ((flags & kPdFlagScanParams) != 0) {
    for (int i = 0; i < in.count; ++i) {
      if (Scan(rule.param_scanner, scratch, set, in.values[i], in.lengths[i], match_set_index) !=
          HS_SUCCESS) {
        break;
      }
    }
  }
  if ((flags & kPdFlagScanScript) != 0 && in.script_length > 0) {
    Scan(rule.script_scanner, scratch, set, in.script, in.script_length, match_set_index);
  }
  if ((flags & kPdFlagScanParam0) != 0 && in.count > 0) {
    Scan(rule.param0_scanner, scratch, set, in.values[0], in.lengths[0], match_set_index);
  }
  if ((flags & kPdFlagScanParam1) != 0 && in.count > 1) {
    Scan(rule.param1_scanner, scratch, set, in.values[1], in.lengths[1], match_set_index);
  }
}

// The scans of the header's exclusion-list and domain black-list scanners. A parameter loop
// stops at the first scan that does not succeed: a match that ends the scan, or a failure.
void ScanListInputs(const pd_function_rule &rule, const CheckInputs &in, hs_scratch_t *scratch,
                    uint64_t *set) {
  const uint64_t flags = rule.function_flags;
  const pd_header *header = PdHeader();
  const uint64_t exclude = header->exclude_scanner;
  if (!PdIsNone(exclude)) {
    if ((flags & (kPdFlagExcludeParamsA | kPdFlagExcludeParamsB)) != 0) {
      for (int i = 0; i < in.count; ++i) {
        if (in.lengths[i] < kExclusionMinLength) continue;
        if (Scan(exclude, scratch, set, in.values[i], in.lengths[i],
                 match_set_index_exclude_list_args) != HS_SUCCESS) {
          break;
        }
      }
    }
    if ((flags & kPdFlagExcludeScript) != 0 && in.script_length >= kExclusionMinLength) {
      Scan(exclude, scratch, set, in.script, in.script_length,
           match_set_index_exclude_list_script);
    }
  }
  if ((flags & kPdFlagDomains) != 0 && in.count > 0) {
    const uint64_t domains = header->domain_scanner;
    // Cleared once: a shorter domain after a longer one is NUL-terminated by the extraction.
    char domain[kDomainBufferSize] = {};
    for (int i = 0; i < in.count; ++i) {
      if (in.lengths[i] < kExclusionMinLength) continue;
      zelt_extract_domain_name(in.values[i], domain);
      if (PdIsNone(domains)) break;
      if (Scan(domains, scratch, set, domain, std::strlen(domain),
               match_set_index_domain_blak_list_args) != HS_SUCCESS) {
        break;
      }
    }
  }
}

// =============================================================================================
// Fixed tests
// =============================================================================================

const char *FunctionName(const pd_function_rule &rule) {
  return PdIsNone(rule.name) ? nullptr : reinterpret_cast<const char *>(PdAt(rule.name));
}

bool IsReadOnlyMode(const CheckInputs &in) {
  if (in.count < 2) return false;
  const char *mode = in.values[1];
  return (in.lengths[1] == 1 && mode[0] == 'r') ||
         (in.lengths[1] == 2 && mode[0] == 'r' && mode[1] == 'b');
}

bool AnyParamMarked(const CheckInputs &in) {
  if (Settings().malware_dir_path == nullptr || in.script_length == 0) return false;
  const int marks = Settings().malware_dir_fd;
  for (int i = 0; i < in.count; ++i) {
    if (in.lengths[i] > 0 &&
        zelt_check_if_file_marked_as_danger(in.values[i], in.script, marks) != 0) {
      return true;
    }
  }
  return false;
}

void RunFixedTests(const pd_function_rule &rule, const unsigned char *rule_at,
                   const CheckInputs &in, uint64_t *set) {
  const uint64_t flags = rule.function_flags;
  if ((flags & kPdFlagMail) != 0 && zelt_check_mail_heuristic(FunctionName(rule)) != 0) {
    set[0] |= kBitMail;
  }
  if ((flags & kPdFlagOpenMode) != 0) {
    const uint64_t mode_rule = PdHeader()->mode_rule;
    if (!PdIsNone(mode_rule) && rule_at == PdAt(mode_rule) && IsReadOnlyMode(in)) {
      set[0] &= ~kBitOpenMode;
    }
  }
  if ((flags & (kPdFlagMarkedFile | kPdFlagExcludeTest)) != 0 && AnyParamMarked(in)) {
    set[0] |= kBitMarkedFile;
  }
  if ((flags & kPdFlagExcludeTest) != 0) {
    if ((set[0] & kBitMarkedFile) != 0 || zelt_check_exclude_list() != 0) {
      set[0] |= kBitExcludeTest;
    }
  }
}

// =============================================================================================
// Filters and chains
// =============================================================================================

// Runs the filters in list order, each seeing what the earlier ones cleared; returns the
// chains list, which follows the filters list.
const unsigned char *RunFilters(const unsigned char *rule_at, uint64_t *set, int32_t words) {
  OffsetList filters{rule_at + kPdFiltersOffset};
  uint64_t offset = 0;
  while (filters.Next(&offset)) {
    const unsigned char *filter = PdAt(offset);
    if (!MaskHolds(filter + kPdFilterMaskOffset, set, words)) continue;
    set[0] &= ~kBitFallback;
    const int32_t target = ReadAt<pd_filter>(filter).target_bit;
    if (target >= 0) ClearBit(set, words, static_cast<uint64_t>(target));
  }
  return filters.at + 8;
}

bool GroupApplies(uint64_t group, int group_key) {
  if (PdIsNone(group)) return false;
  const pd_group g = ReadAt<pd_group>(PdAt(group));
  return (group_key != 0 && group_key == g.group_id) || g.group_default != 0;
}

// The first chain of the list at `chains` that passes; NULL when none does. The conditions
// have no effects, so they are tested cheapest first: the mask lies beside the chain's fields,
// while its group record lies elsewhere and the whitelist test searches lists.
const unsigned char *SelectChain(const unsigned char *chains, const uint64_t *set, int32_t words,
                                 int min_level, int group_key) {
  OffsetList list{chains};
  uint64_t offset = 0;
  while (list.Next(&offset)) {
    const unsigned char *at = PdAt(offset);
    if (!MaskHolds(at + kPdChainMaskOffset, set, words)) continue;
    const pd_chain chain = ReadAt<pd_chain>(at);
    if (chain.chain_level >= min_level && GroupApplies(chain.group, group_key) &&
        zelt::WhitelistTest(static_cast<uint32_t>(chain.chain_id)) == 0) {
      return at;
    }
  }
  return nullptr;
}

// =============================================================================================
// Verdicts
// =============================================================================================

uint64_t ChainWord0(const unsigned char *chain) {
  return DecodeFixed64(chain + kPdChainMaskOffset);
}

void ReportChain(chain_result *result, const unsigned char *at) {
  const pd_chain chain = ReadAt<pd_chain>(at);
  const int32_t category =
      VerdictCategory(chain.chain_kind, static_cast<uint64_t>(static_cast<int64_t>(chain.chain_id)),
                      (ChainWord0(at) & kCategoryTwoBit) != 0);
  const char *text = PdIsNone(chain.chain_name)
                         ? nullptr
                         : reinterpret_cast<const char *>(PdAt(chain.chain_name));
  ReportCommon(result, chain.chain_id, category, text);
}

// The legacy request-initialisation walk: the first request-initialisation rule of the entered
// groups that matches, each rule tried charged to its identifier.
bool LegacyRequestInitMatches(chain_rule *rule, const char *target_path) {
  if (zelt_precheck_script_ext(rule) == 0) return false;
  if (zelt_target_detection_by_map_reverse(target_path, target_set_view) != 0) return false;
  if (rule->flow_mark == 1) return true;
  const fp_table *table = rule->fp_table.entry_list_count > 0 ? &rule->fp_table : fp_table_view;
  return table == nullptr || zelt_check_fp_inner("", 0, 0, table) == 0;
}

chain_rule *WalkLegacyRequestInit(int min_level, int group_key, const char *target_path) {
  const db_root *root = global_copy_root;
  if (root == nullptr) return nullptr;
  for (const rule_group *group = root->group_list; group != nullptr; group = group->next) {
    if (!GroupEntered(group, group_key)) continue;
    for (const struct group_member *member = group->members; member != nullptr;
         member = member->next) {
      chain_rule *rule = member->rule;
      if (rule == nullptr || min_level > rule->rule_level ||
          (rule->rule_flags & RULE_FLAG_REQUEST_INIT) == 0) {
        continue;
      }
      uint64_t mark = 0;
      zelt_counter_saver_savetimer(&mark);
      const bool matched = LegacyRequestInitMatches(rule, target_path);
      zelt_counter_saver_add_rule(static_cast<uint32_t>(rule->rule_id), mark);
      if (matched) return rule;
    }
  }
  return nullptr;
}

const zelt::pd_function_rule *Record(const ::pd_function_rule *rule) {
  return reinterpret_cast<const zelt::pd_function_rule *>(rule);
}

}  // namespace
}  // namespace zelt

// =============================================================================================
// API
// =============================================================================================

extern "C" {

int match_set_index(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
                    unsigned int /*flags*/, void *context) {
  const auto &ctx = *static_cast<const scan_context *>(context);
  const zelt::pd_confirm_entry *entry = nullptr;
  if (!zelt::MatchStands(id, ctx, &entry)) return 0;
  const uint64_t bit = entry == nullptr ? id : zelt::ReadAt<zelt::pd_confirm_entry>(entry).bit;
  zelt::SetBit(ctx.condition_set, zelt::StateWords(), bit);
  return 0;
}

int match_set_index_exclude_list_args(unsigned int id, unsigned long long /*from*/,
                                      unsigned long long /*to*/, unsigned int /*flags*/,
                                      void *context) {
  const auto &ctx = *static_cast<const scan_context *>(context);
  const zelt::pd_confirm_entry *entry = nullptr;
  if (!zelt::MatchStands(id, ctx, &entry)) return 0;
  ctx.condition_set[0] = (ctx.condition_set[0] & ~zelt::kBitExcludeArgsCleared) |
                         zelt::kBitExcludeArgsSet;
  return zelt::kScanStop;
}

int match_set_index_exclude_list_script(unsigned int id, unsigned long long /*from*/,
                                        unsigned long long /*to*/, unsigned int /*flags*/,
                                        void *context) {
  const auto &ctx = *static_cast<const scan_context *>(context);
  const zelt::pd_confirm_entry *entry = nullptr;
  if (!zelt::MatchStands(id, ctx, &entry)) return 0;
  ctx.condition_set[0] &= ~zelt::kBitExcludeScriptCleared;
  return 0;
}

int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long /*from*/,
                                          unsigned long long /*to*/, unsigned int /*flags*/,
                                          void *context) {
  const auto &ctx = *static_cast<const scan_context *>(context);
  const zelt::pd_confirm_entry *entry = nullptr;
  if (!zelt::MatchStands(id, ctx, &entry)) return 0;
  ctx.condition_set[0] |= zelt::kBitDomain;
  return zelt::kScanStop;
}

const pd_chain *match_rules(const pd_function_rule *rule, const char *buffer, uint64_t length,
                            int min_level, int group_key, uint64_t *out) {
  if (rule == nullptr || zelt::CombinedDb().pd_map == nullptr) return nullptr;
  const auto *rule_at = reinterpret_cast<const unsigned char *>(rule);
  const zelt::pd_function_rule r = zelt::ReadAt<zelt::pd_function_rule>(rule_at);
  const zelt::pd_header *header = zelt::PdHeader();
  const int32_t words = zelt::StateWords();

  // The set starts as the initial set with the scan flags of the rule.
  uint64_t set[zelt::kPdMaxStateWords];
  if (zelt::PdIsNone(header->initial_state)) {
    std::memset(set, 0, 8 * static_cast<size_t>(words));
  } else {
    std::memcpy(set, zelt::PdAt(header->initial_state), 8 * static_cast<size_t>(words));
  }
  set[0] |= r.function_flags & zelt::kBitsCopiedFromFlags;
  zelt::CheckInputs in;
  zelt::ReadInputs(&in);

  // Scans add bits; the fixed tests set and clear theirs.
  hs_scratch_t *scratch = zelt::CombinedDb().pd_scratch;
  zelt::ScanOwnInputs(r, in, buffer, length, scratch, set);
  zelt::ScanListInputs(r, in, scratch, set);
  zelt::RunFixedTests(r, rule_at, in, set);

  // Filters clear bits; then the first chain that passes is the verdict.
  const unsigned char *chains = zelt::RunFilters(rule_at, set, words);
  const unsigned char *chain = zelt::SelectChain(chains, set, words, min_level, group_key);
  if (chain == nullptr && out != nullptr) *out = set[0];
  return reinterpret_cast<const pd_chain *>(chain);
}

void zelt_pd_database_check(chain_result *result, const pd_function_rule *rule, char *flow,
                            uint64_t flow_length, int log_mode, int min_level, int group_key) {
  if (result == nullptr) return;
  std::memset(result, 0, sizeof *result);
  uint64_t word0 = 0;
  uint64_t mark = 0;
  zelt_counter_saver_savetimer(&mark);
  const pd_chain *chain = match_rules(rule, flow, flow_length, min_level, group_key, &word0);
  const zelt::pd_function_rule *record = rule == nullptr ? nullptr : zelt::Record(rule);
  const int8_t letter = record == nullptr ? 0 : zelt::ReadAt<zelt::pd_function_rule>(record).letter;
  zelt_counter_saver_add_rule(zelt::kCounterBase + static_cast<uint32_t>(int32_t{letter}), mark);

  if (chain != nullptr) {
    const auto *at = reinterpret_cast<const unsigned char *>(chain);
    if ((zelt::ChainWord0(at) & zelt::kUppercaseBits) != 0) zelt_queue_buffer_uppercase_last();
    zelt::ReportChain(result, at);
  } else if ((word0 & zelt::kBitFallback) != 0) {
    const char *name = zelt::FunctionName(zelt::ReadAt<zelt::pd_function_rule>(record));
    chain_rule *matched = zelt_script_default_recognizer(name, flow, flow_length);
    if (matched != nullptr) zelt::ReportRule(result, matched);
  }
  zelt::ApplyInternalRecognizer(result);
  zelt::ApplyLogMode(result, log_mode);
}

int zelt_pd_database_check_rinit(chain_result *result, int min_level, int group_key,
                                 const char *flow, uint64_t flow_length) {
  if (zelt::CombinedDb().pd_map == nullptr) return 0;
  const uint64_t rinit = zelt::PdHeader()->rinit_rule;
  if (zelt::PdIsNone(rinit)) return 1;
  uint64_t mark = 0;
  zelt_counter_saver_savetimer(&mark);
  const auto *rule = reinterpret_cast<const pd_function_rule *>(zelt::PdAt(rinit));
  const pd_chain *chain = match_rules(rule, flow, flow_length, min_level, group_key, nullptr);
  zelt_counter_saver_add_rule(zelt::kCounterRequestInit, mark);
  if (chain != nullptr && result != nullptr) {
    zelt::ReportChain(result, reinterpret_cast<const unsigned char *>(chain));
  }
  return 1;
}

void zelt_check_chain_rinit(chain_result *result, int log_mode, int min_level, int group_key,
                            const char *target_path) {
  if (result == nullptr) return;
  std::memset(result, 0, sizeof *result);
  if (zelt_pd_database_check_rinit(result, min_level, group_key, "", 0) == 0) {
    chain_rule *rule = zelt::WalkLegacyRequestInit(min_level, group_key, target_path);
    if (rule != nullptr) zelt::ReportRule(result, rule);
  }
  zelt::ApplyInternalRecognizer(result);
  zelt::ApplyLogMode(result, log_mode);
}

void zelt_pd_database_make_info(const pd_function_rule *rule, char out[3]) {
  if (rule == nullptr || out == nullptr) return;
  const zelt::pd_function_rule r = zelt::ReadAt<zelt::pd_function_rule>(rule);
  const uint64_t flags = r.function_flags;
  out[0] = static_cast<char>(r.letter);
  out[1] = flags != 0 ? 'd' : '0';
  out[2] = static_cast<char>('0' + ((flags & zelt::kUppercaseBits) != 0 ? 16 : 0) +
                             ((flags & zelt::kPdFlagReported) != 0 ? 16 : 0));
}

}  // extern "C"
