#include "rules/combined_load_check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "database/combined_format.h"
#include "database/combined_refusal.h"
#include "rules/combined_refusal_text.h"
#include "rules/json_reader.h"
#include "util/coding.h"

namespace zelt::rules {
namespace {

using json::Fail;
using json::Item;
using json::Member;

// The rules of the description with their places, in the order of the file's records.
void ForEachRule(const CombinedDatabase &db,
                 const std::function<void(const CombinedFunctionRule &, const std::string &)> &f) {
  for (size_t i = 0; i < db.function_rules.size(); ++i) {
    f(db.function_rules[i], Item("/function_rules", i));
  }
  if (db.mode_rule) f(*db.mode_rule, "/mode_rule");
  if (db.rinit_rule) f(*db.rinit_rule, "/rinit_rule");
}

void CheckHeader(const CombinedDatabase &db) {
  if (db.magic != kPdMagic) Fail("/magic", "not the magic of a combined database: the load refuses it");
  if (db.format != kPdFormat) {
    Fail("/format", "format " + std::to_string(db.format) + " is not the one the load reads (" +
                        std::to_string(kPdFormat) + ")");
  }
  if (db.state_words < 1 || db.state_words > kPdMaxStateWords) {
    Fail("/state_words", "state_words " + std::to_string(db.state_words) +
                             " is outside 1 to " + std::to_string(kPdMaxStateWords) +
                             ": the load refuses the database");
  }
  const uint64_t bits = 64 * static_cast<uint64_t>(db.state_words);
  if (db.confirm_base > bits) {
    Fail("/confirm_base", "confirm_base " + std::to_string(db.confirm_base) +
                              " is above 64 x state_words (" + std::to_string(bits) +
                              "): the load refuses the database");
  }
}

// Bit numbers the check uses: a filter's target bit refuses the file when it is outside the set;
// a confirmation's bit outside it is never set, so the confirmation could never count.
void CheckBits(const CombinedDatabase &db) {
  const uint64_t bits = 64 * static_cast<uint64_t>(db.state_words);
  ForEachRule(db, [&](const CombinedFunctionRule &rule, const std::string &at) {
    for (size_t j = 0; j < rule.filters.size(); ++j) {
      const int32_t bit = rule.filters[j].target_bit;
      if (bit < 0 || static_cast<uint64_t>(bit) >= bits) {
        Fail(Member(Item(Member(at, "filters"), j), "target_bit"),
             "target_bit " + std::to_string(bit) + " is outside the condition set (bits 0 to " +
                 std::to_string(bits - 1) + "): the load refuses the database");
      }
    }
  });
  for (size_t i = 0; i < db.confirmations.size(); ++i) {
    const std::optional<CombinedConfirmation> &c = db.confirmations[i];
    if (c && c->bit >= bits) {
      Fail(Member(Item("/confirmations", i), "bit"),
           "bit " + std::to_string(c->bit) + " is outside the condition set (bits 0 to " +
               std::to_string(bits - 1) + "): the check never sets it");
    }
  }
}

// Every scanner a check runs must be in the scanner list, or the load takes the file without a
// scratch for any scanner. The fault is reported where the scanner is named for the check.
void CheckScannerList(const CombinedDatabase &db) {
  if (!db.scanner_list_none && !db.scanner_list) return;  // every scanner is listed
  std::set<std::string> listed;
  if (db.scanner_list) listed.insert(db.scanner_list->begin(), db.scanner_list->end());
  const auto require = [&](const std::optional<std::string> &name, const std::string &at) {
    if (!name || listed.contains(*name)) return;
    Fail(at, "scanner \"" + *name + "\" is not in scanner_list" +
                 (db.scanner_list_none ? " (none)" : "") +
                 ": the load would take the database without any scanner, and no scan would "
                 "find anything");
  };
  require(db.exclude_scanner, "/exclude_scanner");
  require(db.domain_scanner, "/domain_scanner");
  ForEachRule(db, [&](const CombinedFunctionRule &rule, const std::string &at) {
    require(rule.flow_scanner, Member(at, "flow_scanner"));
    require(rule.param_scanner, Member(at, "param_scanner"));
    require(rule.script_scanner, Member(at, "script_scanner"));
    require(rule.param0_scanner, Member(at, "param0_scanner"));
    require(rule.param1_scanner, Member(at, "param1_scanner"));
  });
}

// The place of the record at `offset` among the records of one function rule of the image at
// `rule` (its filter and chain lists follow the record, as the writer lays them out), "" when
// none is there.
std::string PlaceInRule(const CombinedFunctionRule &r, const std::string &at,
                        const CombinedImage &image, uint64_t rule, uint64_t offset) {
  if (offset == rule) return at;
  const uint64_t filters = rule + kPdFiltersOffset;
  const uint64_t chains = filters + 8 * (r.filters.size() + 1);
  if (offset == filters && !r.filters.empty()) return Member(at, "filters");
  if (offset == chains && !r.chains.empty()) return Member(at, "chains");
  const auto entry = [&](uint64_t list, size_t i) {
    return DecodeFixed64(image.bytes.data() + list + 8 * i);
  };
  for (size_t i = 0; i < r.filters.size(); ++i) {
    if (entry(filters, i) == offset) return Item(Member(at, "filters"), i);
  }
  for (size_t i = 0; i < r.chains.size(); ++i) {
    const uint64_t chain = entry(chains, i);
    if (chain == offset) return Item(Member(at, "chains"), i);
    if (DecodeFixed64(image.bytes.data() + chain + offsetof(pd_chain, group)) == offset) {
      return Member(Item(Member(at, "chains"), i), "group");
    }
  }
  return "";
}

// The place in the description of the record at `offset` of the image built from it, "" when
// the image does not say.
std::string PlaceOf(const CombinedDatabase &db, const CombinedImage &image, uint64_t offset) {
  std::string place;
  const auto in_rule = [&](const CombinedFunctionRule &r, const std::string &at, uint64_t rule) {
    if (place.empty() && rule != 0) place = PlaceInRule(r, at, image, rule, offset);
  };
  for (size_t i = 0; i < db.function_rules.size() && i < image.function_rules.size(); ++i) {
    in_rule(db.function_rules[i], Item("/function_rules", i), image.function_rules[i]);
  }
  if (db.mode_rule) in_rule(*db.mode_rule, "/mode_rule", image.mode_rule);
  if (db.rinit_rule) in_rule(*db.rinit_rule, "/rinit_rule", image.rinit_rule);
  if (!place.empty()) return place;
  for (size_t i = 0; i < db.scanners.size(); ++i) {
    const auto it = image.scanners.find(db.scanners[i].name);
    if (it != image.scanners.end() && it->second == offset) return Item("/scanners", i);
  }
  if (image.scanner_list != 0 && image.scanner_list == offset) return "/scanner_list";
  return "";
}

// The load's own checks of the image, on an anonymous file of its bytes.
void CheckImage(const CombinedDatabase &db, const CombinedImage &image) {
  const int fd = memfd_create("zelt-combined-check", MFD_CLOEXEC);
  if (fd < 0) Fail("the built combined database cannot be checked: no anonymous file");
  const std::string &bytes = image.bytes;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  uint64_t offset = 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const CombinedRefusal refusal = written == bytes.size()
                                      ? CheckCombinedFile(path.c_str(), &offset)
                                      : CombinedRefusal::kOpen;
  close(fd);
  // A processor the scanning library refuses is a fact of this machine, not of the source.
  if (refusal == CombinedRefusal::kNone || refusal == CombinedRefusal::kNoScanners ||
      refusal == CombinedRefusal::kPlatform) {
    return;
  }
  const CombinedRefusalText &text = TextOf(refusal);
  const uint64_t at = text.offset >= 0 ? static_cast<uint64_t>(text.offset) : offset;
  Fail(text.offset >= 0 ? "" : PlaceOf(db, image, offset),
       std::string("the load would ") +
           (CombinedLoaded(refusal) ? "take the built database without its scanners"
                                    : "refuse the built database") +
           " (check " + text.check + " at offset " + std::to_string(at) + "): " + text.reason);
}

}  // namespace

void CheckCombinedLoads(const CombinedDatabase &db, const CombinedImage &image) {
  CheckHeader(db);
  CheckBits(db);
  CheckScannerList(db);
  CheckImage(db, image);
}

}  // namespace zelt::rules
