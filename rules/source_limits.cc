#include "rules/source_limits.h"

#include <string>
#include <string_view>

#include "rules/json_reader.h"

namespace zelt::rules {
namespace {

using json::Fail;
using json::Item;
using json::Member;

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A name of at most `max` bytes and no NUL: the library keys a list by the name up to its
// first NUL, and reads no record whose name does not end inside its field.
void CheckName(const std::string &name, size_t max, uint32_t version, const std::string &at) {
  if (HasNul(name)) Fail(at, "a whitelist name cannot hold a NUL character");
  if (name.size() > max) {
    Fail(at, "a version " + std::to_string(version) + " whitelist name is at most " +
                 std::to_string(max) + " bytes (this one has " + std::to_string(name.size()) +
                 "): its field must hold the name and its NUL");
  }
}

void CheckWhitelist(const LegacyWhitelist &wl, const std::string &at) {
  if (HasNul(wl.path)) Fail(Member(at, "path"), "a whitelist path cannot hold a NUL character");
  const bool v3 = wl.version == 3;
  const size_t name_max = v3 ? kWhitelistV3NameMax : kWhitelistV4NameMax;
  const size_t ids_max = v3 ? kWhitelistV3IdsMax : kWhitelistV4IdsMax;
  const std::string entries = Member(at, "entries");
  for (size_t e = 0; e < wl.entries.size(); ++e) {
    const WhitelistEntry &entry = wl.entries[e];
    const std::string entry_at = Item(entries, e);
    CheckName(entry.name, name_max, wl.version, Member(entry_at, "name"));
    if (entry.ids.size() > ids_max) {
      Fail(Member(entry_at, "ids"), "a version " + std::to_string(wl.version) +
                                        " whitelist entry holds at most " +
                                        std::to_string(ids_max) + " identifiers (this one has " +
                                        std::to_string(entry.ids.size()) + ")");
    }
  }
  // The reader does not read a version 4 entry whose count byte is the file's last byte: an
  // entry without identifiers at the end would be written and never read.
  if (!v3 && !wl.entries.empty() && wl.entries.back().ids.empty()) {
    Fail(Member(Item(entries, wl.entries.size() - 1), "ids"),
         "the last entry of a version 4 whitelist needs an identifier: the reader stops at a "
         "count byte that ends the file, so this entry would never be read (put it before an "
         "entry with identifiers, or leave it out)");
  }
}

void CheckScript(const LegacyScript &s, const std::string &at) {
  if (HasNul(s.key)) {
    Fail(Member(at, "key"), "a script key cannot hold a NUL character: the index would store "
                            "it cut at the NUL");
  }
  if (!s.base) return;
  const std::string base_at = Member(at, "base");
  if (HasNul(*s.base)) Fail(base_at, "a base name cannot hold a NUL character");
  if (s.rules && s.base->size() > kScriptBaseMax) {
    Fail(base_at, "a base name is at most " + std::to_string(kScriptBaseMax) +
                      " bytes (this one has " + std::to_string(s.base->size()) +
                      "): its rule file " + "<base>" + kScriptRulesMappedSuffix +
                      " must be a file name of at most " + std::to_string(kFileNameMax) +
                      " bytes");
  }
}

}  // namespace

void CheckWriterLimits(const LegacyDescription &legacy) {
  for (size_t i = 0; i < legacy.scripts.size(); ++i) {
    CheckScript(legacy.scripts[i], Item("/scripts", i));
  }
  for (size_t i = 0; i < legacy.whitelists.size(); ++i) {
    CheckWhitelist(legacy.whitelists[i], Item("/whitelists", i));
  }
}

}  // namespace zelt::rules
