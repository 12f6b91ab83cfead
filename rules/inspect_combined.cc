// Inspection of a combined database file.
//
// The load of database/combined_db.cc guarantees, once it has accepted a file, that the header,
// every function rule it reaches with its name, filters and chains, every mask, group and chain
// name lie in the file (combined_format.h). The records are read only after that, in place, as
// the checks read them. The scanners are described by the library only when every one of them
// passed hs_alloc_scratch.
#include "rules/inspect_combined.h"

#include <hs/hs_runtime.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "database/combined_format.h"
#include "database/combined_refusal.h"
#include "rules/combined_refusal_text.h"
#include "rules/inspect_failure.h"
#include "util/coding.h"
#include "zelt/combined.h"

namespace zelt::rules {
namespace {

// `record` is the offset of the record, list or scanner the load named, if any.
InspectFailure CombinedFailure(CombinedRefusal r, std::optional<uint64_t> record) {
  // A refusal whose text carries a fixed file offset reports that one; a negative t.offset means
  // the place varies from file to file, and the record the load named, if it named one, takes
  // over.
  const CombinedRefusalText &t = TextOf(r);
  return InspectFailure(t.check, t.reason,
                        t.offset >= 0 ? std::optional<uint64_t>(t.offset) : record);
}

// Builds the "error" member for a file that did load, so the caller can still return the rest of
// the document; a check that knows no offset gives null, not 0.
Json Failure(const InspectFailure &f) {
  Json j = Json::object();
  j["check"] = f.check();
  j["offset"] = f.offset() ? Json(*f.offset()) : Json(nullptr);
  j["reason"] = f.what();
  return j;
}

// The loaded file, read only where its load has checked it.
class LoadedFile {
 public:
  // Borrows the mapping of the process-wide database, so it must be built after a successful load
  // and not be used once zelt_pd_database_deinit has run.
  LoadedFile() : base_(CombinedDb().pd_map), length_(CombinedDb().pd_map_length) {}

  // Copies the record out with memcpy, because records may sit at unaligned addresses. There is no
  // bounds check here: pass only offsets that the load has checked.
  template <typename Record>
  Record Read(uint64_t offset) const {
    Record r;
    std::memcpy(&r, base_ + offset, sizeof r);
    return r;
  }
  uint64_t Word(uint64_t offset) const { return DecodeFixed64(base_ + offset); }
  const char *String(uint64_t offset) const {
    return reinterpret_cast<const char *>(base_ + offset);
  }
  const unsigned char *At(uint64_t offset) const { return base_ + offset; }
  uint64_t length() const { return length_; }

  // The offsets of the list at offset, up to its none offset.
  std::vector<uint64_t> List(uint64_t offset, uint64_t *end = nullptr) const {
    // For a list at 100 holding two offsets, the entries are at 100 and 108 and the none offset at
    // 116, so *end becomes 124, the first byte after the terminator. The none offset is the loop's
    // only stop.
    std::vector<uint64_t> items;
    uint64_t at = offset;
    for (; !PdIsNone(Word(at)); at += 8) items.push_back(Word(at));
    if (end != nullptr) *end = at + 8;
    return items;
  }

 private:
  const unsigned char *base_;
  uint64_t length_;
};

// Turns the format's none offset into null, so a reader of the document never takes that marker
// for a real position.
Json Link(uint64_t offset) { return PdIsNone(offset) ? Json(nullptr) : Json(offset); }

// The bit numbers set in a condition set of `words` words at offset.
Json Bits(const LoadedFile &f, uint64_t offset, int32_t words) {
  Json bits = Json::array();
  for (int32_t w = 0; w < words; ++w) {
    // Words are 8 bytes apart and bit numbers run on across them: bit 3 of word 1 is reported as
    // 64 * 1 + 3 = 67.
    const uint64_t word = f.Word(offset + 8 * static_cast<uint64_t>(w));
    for (unsigned b = 0; b < 64; ++b) {
      if (word & (uint64_t{1} << b)) bits.push_back(64 * static_cast<uint64_t>(w) + b);
    }
  }
  return bits;
}

struct FlagName {
  uint64_t bit;
  const char *name;
};

// Names come out in the order of this table. A set bit without an entry here gets no name, but
// still shows in the raw "function_flags" number.
constexpr FlagName kFunctionFlags[] = {
    {kPdFlagReported, "reported"},
    {kPdFlagScanFlow, "scan_flow"},
    {kPdFlagScanParams, "scan_params"},
    {kPdFlagScanScript, "scan_script"},
    {kPdFlagScanParam0, "scan_param0"},
    {kPdFlagScanParam1, "scan_param1"},
    {kPdFlagExcludeParamsA, "exclude_params_a"},
    {kPdFlagExcludeParamsB, "exclude_params_b"},
    {kPdFlagExcludeScript, "exclude_script"},
    {kPdFlagDomains, "domains"},
    {kPdFlagMail, "mail"},
    {kPdFlagOpenMode, "open_mode"},
    {kPdFlagMarkedFile, "marked_file"},
    {kPdFlagExcludeTest, "exclude_test"},
};

Json FunctionFlagNames(uint64_t flags) {
  Json names = Json::array();
  for (const FlagName &f : kFunctionFlags) {
    if (flags & f.bit) names.push_back(f.name);
  }
  return names;
}

// Chains by group, for the "groups" summary: (group_id, group_default) -> chain ids.
using GroupIndex = std::map<std::pair<int32_t, int32_t>, Json>;

// Describes one rule in place and, as a side effect, files its grouped chains into *groups.
// `words` must be the header's state_words, since the condition masks do not store their own
// length.
Json FunctionRule(const LoadedFile &f, uint64_t offset, int32_t words, GroupIndex *groups) {
  const pd_function_rule r = f.Read<pd_function_rule>(offset);
  Json j = Json::object();
  j["offset"] = offset;
  j["name"] = PdIsNone(r.name) ? Json(nullptr) : Json(f.String(r.name));
  j["letter"] = r.letter != 0 ? Json(std::string(1, static_cast<char>(r.letter))) : Json(nullptr);
  j["function_flags"] = Field(r.function_flags);
  j["flags"] = FunctionFlagNames(r.function_flags);
  Json scanners = Json::object();
  scanners["flow"] = Link(r.flow_scanner);
  scanners["param"] = Link(r.param_scanner);
  scanners["script"] = Link(r.script_scanner);
  scanners["param0"] = Link(r.param0_scanner);
  scanners["param1"] = Link(r.param1_scanner);
  j["scanners"] = scanners;

  // The chain list starts right after the none offset that ends the filter list, so its position
  // is known only once the filters have been listed. With two filters it lies 24 bytes past the
  // start of the filter list.
  uint64_t chains_at = 0;
  Json filters = Json::array();
  for (const uint64_t at : f.List(offset + kPdFiltersOffset, &chains_at)) {
    Json filter = Json::object();
    filter["target_bit"] = Field(f.Read<pd_filter>(at).target_bit);
    filter["mask"] = Bits(f, at + kPdFilterMaskOffset, words);
    filters.push_back(filter);
  }
  j["filters"] = filters;
  Json chains = Json::array();
  for (const uint64_t at : f.List(chains_at)) {
    const pd_chain c = f.Read<pd_chain>(at);
    Json chain = Json::object();
    chain["chain_id"] = Field(c.chain_id);
    chain["chain_kind"] = Field(c.chain_kind);
    chain["chain_level"] = Field(c.chain_level);
    chain["chain_name"] = PdIsNone(c.chain_name) ? Json(nullptr) : Json(f.String(c.chain_name));
    if (PdIsNone(c.group)) {
      chain["group"] = nullptr;
    } else {
      // Chains are gathered by the group's two values, not by its record offset, so separate group
      // records with equal values share one entry. A new key starts as a null value, which
      // push_back turns into an array.
      const pd_group g = f.Read<pd_group>(c.group);
      Json group = Json::object();
      group["group_id"] = Field(g.group_id);
      group["group_default"] = Field(g.group_default);
      chain["group"] = group;
      (*groups)[{Field(g.group_id), Field(g.group_default)}].push_back(Field(c.chain_id));
    }
    chain["mask"] = Bits(f, at + kPdChainMaskOffset, words);
    chains.push_back(chain);
  }
  j["chains"] = chains;
  return j;
}

Json Scanners(const LoadedFile &f, uint64_t list, bool accepted) {
  Json scanners = Json::array();
  if (PdIsNone(list)) return scanners;
  for (const uint64_t at : f.List(list)) {
    Json s = Json::object();
    s["offset"] = at;
    // Only images that hs_alloc_scratch accepted are handed to the library again.
    if (accepted) {
      const auto *db = reinterpret_cast<const hs_database_t *>(f.At(at));
      size_t size = 0;
      // A query the library fails leaves its member out; the scanner still appears with its
      // offset.
      if (hs_database_size(db, &size) == HS_SUCCESS) s["size"] = size;
      char *info = nullptr;
      if (hs_database_info(db, &info) == HS_SUCCESS && info != nullptr) {
        s["info"] = info;
        // The library allocates the info string and leaves it to the caller; the assignment above
        // has already copied it.
        std::free(info);
      }
    }
    scanners.push_back(s);
  }
  return scanners;
}

// Releases the loaded file when the inspection ends, whatever way it ends.
struct ReleaseAtExit {
  ~ReleaseAtExit() { zelt_pd_database_deinit(); }
};

}  // namespace

// Loads the file, copies the header, then follows its links to scanners and rules. The returned
// document owns copies of all its texts, so it outlives the mapping released on return.
Json InspectCombined(const std::string &path) {
  CombinedRefusal reason = CombinedRefusal::kNone;
  // Declared before the load so that a throw from any later step also releases the database.
  const ReleaseAtExit release;
  uint64_t refused_at = 0;
  const int loaded = LoadCombinedWithReason(path.c_str(), &reason, &refused_at);
  // Zero stands for no record named, and becomes an empty optional so that it is not printed as a
  // real offset.
  const std::optional<uint64_t> record =
      refused_at != 0 ? std::optional<uint64_t>(refused_at) : std::nullopt;
  // Only a load result of 0 ends the inspection. A nonzero result may still come with a reason,
  // which is handled at the end.
  if (loaded == 0) throw CombinedFailure(reason, record);

  const LoadedFile f;
  const pd_header h = f.Read<pd_header>(0);
  Json j = Json::object();
  j["kind"] = "combined_database";
  j["size"] = f.length();
  Json header = Json::object();
  header["magic"] = Field(h.magic);
  header["format"] = Field(h.format);
  header["db_sig"] = Field(h.db_sig);
  header["state_words"] = Field(h.state_words);
  header["confirm_base"] = Field(h.confirm_base);
  header["initial_state"] = Link(h.initial_state);
  header["initial_bits"] =
      PdIsNone(h.initial_state) ? Json::array() : Bits(f, h.initial_state, h.state_words);
  header["confirm_table"] = Link(h.confirm_table);
  header["scanner_list"] = Link(h.scanner_list);
  header["exclude_scanner"] = Link(h.exclude_scanner);
  header["domain_scanner"] = Link(h.domain_scanner);
  header["rinit_rule"] = Link(h.rinit_rule);
  header["mode_rule"] = Link(h.mode_rule);
  j["header"] = header;
  j["scanners"] = Scanners(f, h.scanner_list, reason == CombinedRefusal::kNone);
  if (reason == CombinedRefusal::kNoScanners) j["note"] = "no scanners: every scan finds nothing";

  // Filled by the FunctionRule calls below, so "groups" can be written only after the last of
  // them. A rule reached through two links adds its chain ids twice.
  GroupIndex groups;
  const auto rule_or_null = [&](uint64_t at) {
    return PdIsNone(at) ? Json(nullptr) : FunctionRule(f, at, h.state_words, &groups);
  };
  j["rinit_rule"] = rule_or_null(h.rinit_rule);
  j["mode_rule"] = rule_or_null(h.mode_rule);
  Json rules = Json::array();
  for (const uint64_t at : f.List(kPdFunctionRulesOffset)) {
    rules.push_back(FunctionRule(f, at, h.state_words, &groups));
  }
  j["function_rules"] = rules;
  Json group_list = Json::array();
  // The map orders the summary by group_id, then by group_default, whatever the order of the
  // rules.
  for (const auto &[key, chain_ids] : groups) {
    Json g = Json::object();
    g["group_id"] = Field(key.first);
    g["group_default"] = Field(key.second);
    g["chains"] = chain_ids;
    group_list.push_back(g);
  }
  j["groups"] = group_list;
  // An absence of scanners is reported as the "note" above, not as an error.
  if (reason != CombinedRefusal::kNone && reason != CombinedRefusal::kNoScanners) {
    const InspectFailure failure = CombinedFailure(reason, record);
    j["error"] = Failure(failure);
    j["error"]["loaded"] = "without scanner scratch: every scan finds nothing";
  }
  return j;
}

}  // namespace zelt::rules
