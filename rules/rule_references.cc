/*
 * Cross-checks the identifiers in a parsed rule source, after the document has been read into
 * structures and before its compiled form is returned. Three passes run in a fixed order: rule
 * ids, then groups, then whitelist ids. The first and third share one walk over the rules a
 * verdict can name, so both see the same set of rules. Only the first pass can throw; the other
 * findings are appended to the caller's warnings, each with a JSON pointer to its place.
 */
#include "rules/rule_references.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rules/json_reader.h"

namespace zelt::rules {
namespace {

using json::Fail;
using json::Item;
using json::Member;

constexpr uint64_t kSignedChainIdLimit = uint64_t{1} << 31;

// f(rule, place) for every rule a verdict can name: those of "rules" and of every script.
template <typename F>
void ForEachVerdictRule(const LegacyDescription &legacy, F f) {
  // The place handed to f is the pointer of the rule itself, such as /rules/3 or
  // /scripts/1/rules/0; callers append the member name they need.
  for (size_t i = 0; i < legacy.database.rules.size(); ++i) {
    f(legacy.database.rules[i], Item("/rules", i));
  }
  for (size_t s = 0; s < legacy.scripts.size(); ++s) {
    if (!legacy.scripts[s].rules) continue;
    const std::string at = Member(Item("/scripts", s), "rules");
    for (size_t i = 0; i < legacy.scripts[s].rules->size(); ++i) {
      f((*legacy.scripts[s].rules)[i], Item(at, i));
    }
  }
}

void CheckRuleIds(const LegacyDescription &legacy, SourceWarnings &warnings) {
  ForEachVerdictRule(legacy, [&](const LegacyRule &r, const std::string &at) {
    const std::string place = Member(at, "rule_id");
    const std::string id = std::to_string(r.rule_id);
    // Must come before the signed check, which such an id would also satisfy. An id of 4294967301
    // (2^32 + 5) is refused with 5 as its low 32 bits.
    if (r.rule_id > std::numeric_limits<uint32_t>::max()) {
      Fail(place, "rule_id " + id + " is 2^32 or more: verdicts and whitelists know a rule by "
                  "the low 32 bits of its id, " +
                      std::to_string(static_cast<uint32_t>(r.rule_id)));
    }
    // From here the id fits 32 bits, so the cast to a signed number changes only its reading:
    // 4294967295 is reported as -1.
    if (r.rule_id >= kSignedChainIdLimit) {
      warnings.push_back(
          {place, "rule_id " + id + " is 2^31 or more: a verdict gives it as chain id " +
                      std::to_string(static_cast<int32_t>(r.rule_id)) +
                      ", from the common recognizer"});
    }
  });
}

// Group ids are compared across the whole database, members only within their own group: a rule
// listed once in each of two groups draws no warning.
void CheckGroups(const LegacyDatabase &db, SourceWarnings &warnings) {
  std::map<uint32_t, size_t> first_with_id;
  std::set<uint64_t> grouped;
  for (size_t g = 0; g < db.groups.size(); ++g) {
    const LegacyGroup &group = db.groups[g];
    const std::string at = Item("/groups", g);
    if (group.group_id != 0) {
      // emplace keeps the earlier entry, so with one id on groups 0, 2 and 5, the warnings at 2
      // and 5 both name group 0.
      const auto [first, fresh] = first_with_id.emplace(group.group_id, g);
      if (!fresh) {
        warnings.push_back({Member(at, "group_id"),
                            "group_id " + std::to_string(group.group_id) + " is also that of " +
                                Item("/groups", first->second) +
                                ": a check for that key walks both groups"});
      }
    }
    // Made anew for each group. Members 4, 9, 4 give one warning, at index 2, naming member 0.
    std::map<uint64_t, size_t> first_member;
    for (size_t m = 0; m < group.members.size(); ++m) {
      const uint64_t id = group.members[m];
      grouped.insert(id);
      const auto [first, fresh] = first_member.emplace(id, m);
      if (!fresh) {
        warnings.push_back({Item(Member(at, "members"), m),
                            "rule " + std::to_string(id) + " is already member " +
                                std::to_string(first->second) +
                                " of this group: it is tried twice"});
      }
    }
  }
  // Needs the finished set of members, since any later group may still list the rule. Script rules
  // are not looked at here.
  for (size_t i = 0; i < db.rules.size(); ++i) {
    if (grouped.contains(db.rules[i].rule_id)) continue;
    warnings.push_back({Item("/rules", i), "rule " + std::to_string(db.rules[i].rule_id) +
                                               " is in no group: no check tries it"});
  }
}

// The ids a whitelist can name: the low 32 bits of every rule a verdict can name, and the
// chain_id of every chain of the combined database.
std::set<uint32_t> WhitelistableIds(const RuleSource &source) {
  std::set<uint32_t> ids;
  ForEachVerdictRule(source.legacy, [&](const LegacyRule &r, const std::string &) {
    ids.insert(static_cast<uint32_t>(r.rule_id));
  });
  if (!source.combined) return ids;
  const CombinedDatabase &db = *source.combined;
  // The cast brings chain ids to the unsigned 32-bit form in which whitelist entries hold their
  // ids, so that the lookup compares like with like.
  auto add_chains = [&](const CombinedFunctionRule &r) {
    for (const CombinedChain &c : r.chains) ids.insert(static_cast<uint32_t>(c.chain_id));
  };
  for (const CombinedFunctionRule &r : db.function_rules) add_chains(r);
  if (db.mode_rule) add_chains(*db.mode_rule);
  if (db.rinit_rule) add_chains(*db.rinit_rule);
  return ids;
}

// Id 0 is no rule's in a whitelist: an empty slot of a version 3 record, and a list of zeros
// only whitelists every rule for its script.
void CheckWhitelistIds(const RuleSource &source, SourceWarnings &warnings) {
  const std::set<uint32_t> known = WhitelistableIds(source);
  const std::vector<LegacyWhitelist> &whitelists = source.legacy.whitelists;
  for (size_t w = 0; w < whitelists.size(); ++w) {
    const std::string entries = Member(Item("/whitelists", w), "entries");
    for (size_t e = 0; e < whitelists[w].entries.size(); ++e) {
      const std::vector<uint32_t> &ids = whitelists[w].entries[e].ids;
      const std::string at = Member(Item(entries, e), "ids");
      for (size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] == 0 || known.contains(ids[k])) continue;
        warnings.push_back({Item(at, k), "no rule and no chain has id " + std::to_string(ids[k])});
      }
    }
  }
}

}  // namespace

void CheckRuleReferences(const RuleSource &source, SourceWarnings &warnings) {
  // Runs first because it throws on ids beyond 32 bits: the narrowing in the whitelist pass then
  // loses nothing, and two different rule ids cannot fall together there.
  CheckRuleIds(source.legacy, warnings);
  CheckGroups(source.legacy.database, warnings);
  CheckWhitelistIds(source, warnings);
}

}  // namespace zelt::rules
