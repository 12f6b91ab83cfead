// Reading and checking a compiled set before anything of it is installed. Each file gets the
// checks its loader makes, so that an install never puts in place a file the loader would
// refuse: arena dumps are restored (checksum, relocations) and walked as the loader walks them,
// whitelists are walked to their end, the combined database goes through the combined load's
// own checks (scanners included) and the exclusion list through the check of its compiled
// pattern.
#include "rules/install_set.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "database/arena_span.h"
#include "database/combined_format.h"
#include "database/combined_refusal.h"
#include "database/installed_layout.h"
#include "database/legacy_refusal.h"
#include "database/stored_records.h"
#include "rules/combined_refusal_text.h"
#include "rules/staging.h"
#include "rules/whitelist_walk.h"
#include "shared-storage/arena_check.h"
#include "util/coding.h"
#include "util/compiled_pattern.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

namespace fs = std::filesystem;

// =============================================================================================
// Names of the installed layout
// =============================================================================================

using layout::kAppWhitelistSuffix;
using layout::kApplicationsDir;
using layout::kCombinedFile;
using layout::kDefaultWhitelist;
using layout::kExcludeListFile;
using layout::kRulesFile;
using layout::kRulesMappedFile;
using layout::kScriptIndexFile;
using layout::kScriptIndexMappedFile;
using layout::kScriptRulesDir;
using layout::kScriptRulesMappedSuffix;
using layout::kScriptRulesSuffix;
using layout::kVersionedDir;

// The length test must come first: for a shorter string the subtraction would wrap and compare
// would throw.
bool EndsWith(const std::string &s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string &s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A name directly inside `dir` (no further '/'), with `suffix`, and something before the suffix.
bool DirectChild(const std::string &rel, std::string_view dir, std::string_view suffix) {
  if (!StartsWith(rel, dir) || !EndsWith(rel, suffix)) return false;
  const std::string name = rel.substr(dir.size());
  // The prefix and suffix tests alone could overlap, so the part after `dir` must be longer than
  // the suffix. With "a/" and ".x", "a/b.x" passes, while "a/.x" and "a/b/c.x" do not.
  return name.size() > suffix.size() && name.find('/') == std::string::npos;
}

// The versioned directory is joined to the name without a separator, and the match is exact, so
// the same file name in another directory is not a main database.
bool IsMainName(const std::string &rel, std::string_view file) {
  return rel == file || rel == std::string(kVersionedDir) + std::string(file);
}

// =============================================================================================
// Checks of one file
// =============================================================================================

[[noreturn]] void Refuse(const std::string &path, const std::string &reason) {
  throw InstallError(path + ": " + reason);
}

std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Refuse(path, std::string("cannot be read: ") + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Frees the arena that brp_restore_dump returns, also when a later check leaves by the exception
// Refuse throws.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using RestoredArena = std::unique_ptr<void, FreeDeleter>;

// The arena of an arena dump file, restored as the loader restores it and with a header that
// agrees with its size.
RestoredArena RestoreArena(const std::string &path) {
  const std::string bytes = ReadBytes(path);
  // The size is tested before the tag byte is read, which an empty file does not have.
  if (bytes.size() < BRP_DUMP_HEADER_SIZE || static_cast<uint8_t>(bytes[0]) != BRP_DUMP_TAG) {
    Refuse(path, "not an arena dump file (tag)");
  }
  // The size field directly follows the one-byte tag, so it is unaligned and is decoded from the
  // bytes. It is used only after the restore below has succeeded.
  const uint64_t data_size = DecodeFixed64(bytes.data() + 1);
  RestoredArena arena(brp_restore_dump(path.c_str(), ZELT_DUMP_KEY));
  if (!arena) Refuse(path, "the arena dump does not restore (size, checksum or relocations)");
  if (CheckArenaAddresses(static_cast<const uint8_t *>(arena.get()), data_size) != ArenaFault::kNone) {
    Refuse(path, "the restored arena's header disagrees with its size");
  }
  return arena;
}

void CheckRulesDump(const std::string &path) {
  RestoredArena arena = RestoreArena(path);
  // Filled by the check; only the verdict matters here, so the root is not used afterwards.
  db_root *root = nullptr;
  if (CheckLegacyArena(arena.get(), &root) != LegacyRefusal::kNone) {
    Refuse(path, "the rules database's records do not lie in its arena");
  }
}

// The script keys and base names of an index file: key -> base name (empty for a NULL value).
std::map<std::string, std::string> ReadScriptIndex(const std::string &path) {
  RestoredArena arena = RestoreArena(path);
  auto *index = static_cast<typed_map *>(ArenaPointerWithNumber(arena.get(), 0));
  // The whole typed_map has to lie inside the arena before any of its fields is read.
  if (index == nullptr || !ArenaSpan::Of(arena.get()).Holds(index, sizeof(typed_map))) {
    Refuse(path, "the script index has no root");
  }
  RecordChecks checks(arena.get());
  // The iteration below follows the map's own pointers, so the map is checked first; the keys and
  // base names are then read as C strings.
  if (!checks.Map(index, StoredMapKind::kTextPointer)) {
    Refuse(path, "the script index's map does not lie in its arena");
  }
  std::map<std::string, std::string> entries;
  map_cursor cursor = map_iter_();
  while (const char *key = map_next_(&index->head, &cursor)) {
    const void *value = map_value_(&cursor);
    const char *base = value == nullptr ? nullptr : DecodePointer<const char>(value);
    entries[key] = base == nullptr ? std::string() : std::string(base);
  }
  return entries;
}

// A script's rule list, or an empty one: the loader takes an arena whose slot 0 is NULL as a
// script without rules (the writer's form of "rules": []), as it takes a missing file.
void CheckScriptRules(const std::string &path) {
  RestoredArena arena = RestoreArena(path);
  auto *first = static_cast<const chain_rule *>(ArenaPointerWithNumber(arena.get(), 0));
  if (first == nullptr) return;
  RecordChecks checks(arena.get());
  if (!WalkList(checks.span(), first, [](const chain_rule *r) { return r->next; },
                [&](const chain_rule *r) { return checks.RuleInPlace(r) == RuleFault::kNone; })) {
    Refuse(path, "the script's rule list does not lie in its arena");
  }
}

// A whitelist the loader reads to its end: version 3 records that fill the file, each name
// ending inside its field, or version 4 entries that end exactly at its end (WhitelistWalkStop).
// A file the loader would stop in drops the stop's record and every later one, the global list
// included, without a word.
void CheckWhitelist(const std::string &path) {
  const std::string bytes = ReadBytes(path);
  if (bytes.size() < 4) Refuse(path, "shorter than a whitelist header");
  const uint32_t version = DecodeFixed32(bytes.data());
  if (version != 3 && version != 4) {
    Refuse(path, "whitelist version " + std::to_string(version) + " (3 or 4 expected)");
  }
  const std::optional<WhitelistStop> stop = WhitelistWalkStop(bytes);
  if ((version == 3 && bytes.size() == 4) || (stop && stop->check == "v3_size")) {
    Refuse(path, "version 3 whitelist whose size is not 4 plus whole records");
  }
  if (stop) {
    Refuse(path, std::string(version == 3 ? "version 3 record" : "version 4 entry") +
                     " at offset " + std::to_string(stop->offset) + ": " + stop->why);
  }
}

// Every check the combined load makes, on the file itself: a file the load would refuse (the
// loader then falls back to the legacy database) or take without a scratch (every scan then
// finds nothing) is refused. A file whose checks run no scanner at all is taken.
void CheckCombined(const std::string &path) {
  uint64_t offset = 0;
  const CombinedRefusal refusal = CheckCombinedFile(path.c_str(), &offset);
  if (refusal == CombinedRefusal::kNone || refusal == CombinedRefusal::kNoScanners) return;
  const CombinedRefusalText &text = TextOf(refusal);
  const uint64_t at = text.offset >= 0 ? static_cast<uint64_t>(text.offset) : offset;
  std::string reason = std::string("not a combined database its loader accepts (check ") +
                       text.check;
  if (text.offset >= 0 || offset != 0) reason += " at offset " + std::to_string(at);
  reason += std::string(": ") + text.reason + "); ";
  reason += CombinedLoaded(refusal)
                ? "the loader would load it without its scanners, and no scan would find anything"
                : "the loader would refuse it and fall back to the legacy database, if any";
  Refuse(path, reason);
}

// The exclusion list as its loader takes it: read whole into the heap, and used only when its
// compiled pattern fits the file. An empty file is no exclusion list to the loader (it keeps the
// one it has), so it is refused too.
void CheckExclusionList(const std::string &path) {
  const std::string bytes = ReadBytes(path);
  if (bytes.empty()) Refuse(path, "empty: the loader ignores an empty exclusion list");
  // A heap copy, aligned as the loader's own.
  std::unique_ptr<void, FreeDeleter> data(std::malloc(bytes.size()));
  if (!data) Refuse(path, "no memory to check it");
  std::memcpy(data.get(), bytes.data(), bytes.size());
  if (!CompiledPatternFits(data.get(), bytes.size())) {
    Refuse(path, "the exclusion list's compiled pattern does not fit the file or is damaged");
  }
}

// =============================================================================================
// The set
// =============================================================================================

std::vector<std::string> RegularFilesUnder(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that does not exist gives an empty list, not a refusal, which lets an install ask
  // about a base that has not been created yet.
  if (!fs::is_directory(dir, ec)) return out;
  // An error in opening or advancing the iterator ends the loop with `ec` set, and the refusal
  // after it keeps a cut-off list from being returned as complete.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), dir, ec).generic_string());
  }
  if (ec) Refuse(dir, ec.message());
  // Sorting makes the result independent of the order in which the file system returns names.
  std::sort(out.begin(), out.end());
  return out;
}

// Derives the twin's name, such as ".rulesdump" for ".rules"; an empty result means the file has
// none. The names have to agree with the layout's mapped names, since IsSetFileName recognises
// installed twins by those.
std::string MappedTwin(const std::string &rel) {
  if (EndsWith(rel, kScriptRulesSuffix)) return rel + "dump";
  if (EndsWith(rel, kScriptIndexFile)) return rel + "dump";
  if (EndsWith(rel, kRulesFile)) return rel + "dump";
  return {};
}

// The per-script files: the index and every rule file it names.
void AddScriptFiles(const std::string &dir, const std::set<std::string> &present,
                    std::vector<SetFile> *files) {
  const std::string index_rel = std::string(kScriptRulesDir) + kScriptIndexFile;
  const bool has_rules = std::any_of(present.begin(), present.end(), [](const std::string &rel) {
    return DirectChild(rel, kScriptRulesDir, kScriptRulesSuffix);
  });
  // No index and no rule files is a valid set without script rules; rule files without an index
  // are refused, as nothing would name them.
  if (!present.count(index_rel)) {
    if (has_rules) Refuse(dir + "/" + index_rel, "missing: the script rule files have no index");
    return;
  }
  // Several script keys may share one base name; the set makes each rule file checked and listed
  // once.
  std::set<std::string> bases;
  for (const auto &[key, base] : ReadScriptIndex(dir + "/" + index_rel)) {
    // An entry with a NULL or empty base has no rule file to look for.
    if (base.empty()) continue;
    if (base.find('/') != std::string::npos) {
      Refuse(dir + "/" + index_rel, "script \"" + key + "\" names a base outside the directory");
    }
    bases.insert(base);
  }
  for (const std::string &base : bases) {
    const std::string rel = std::string(kScriptRulesDir) + base + kScriptRulesSuffix;
    // Only files the index names are added, so a rule file in the directory that no entry mentions
    // is not installed.
    if (!present.count(rel)) Refuse(dir + "/" + rel, "missing: named by the script index");
    CheckScriptRules(dir + "/" + rel);
    files->push_back({SetFileKind::kScriptRules, rel, MappedTwin(rel)});
  }
  files->push_back({SetFileKind::kScriptIndex, index_rel, MappedTwin(index_rel)});
}

}  // namespace

bool IsSetFileName(const std::string &rel) {
  // Staging of an install is never part of a set, though a staged whitelist ends as one does.
  if (fs::path(rel).filename().string().starts_with(kInstallStagingPrefix)) return false;
  return IsMainName(rel, kRulesFile) || IsMainName(rel, kRulesMappedFile) ||
         IsMainName(rel, kCombinedFile) || rel == kExcludeListFile ||
         rel == kDefaultWhitelist || DirectChild(rel, kApplicationsDir, kAppWhitelistSuffix) ||
         rel == std::string(kScriptRulesDir) + kScriptIndexFile ||
         rel == std::string(kScriptRulesDir) + kScriptIndexMappedFile ||
         DirectChild(rel, kScriptRulesDir, kScriptRulesSuffix) ||
         DirectChild(rel, kScriptRulesDir, kScriptRulesMappedSuffix);
}

std::vector<SetFile> ReadCompiledSet(const std::string &dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) Refuse(dir, "not a directory");
  const std::vector<std::string> all = RegularFilesUnder(dir);
  const std::set<std::string> present(all.begin(), all.end());

  std::vector<SetFile> files;
  AddScriptFiles(dir, present, &files);
  bool has_main = false;
  for (const std::string &rel : all) {
    const std::string path = dir + "/" + rel;
    if (rel == kDefaultWhitelist || DirectChild(rel, kApplicationsDir, kAppWhitelistSuffix)) {
      CheckWhitelist(path);
      files.push_back({SetFileKind::kWhitelist, rel, {}});
    } else if (rel == kExcludeListFile) {
      CheckExclusionList(path);
      files.push_back({SetFileKind::kExclusionList, rel, {}});
    } else if (IsMainName(rel, kRulesFile)) {
      CheckRulesDump(path);
      files.push_back({SetFileKind::kRules, rel, MappedTwin(rel)});
      has_main = true;
    } else if (IsMainName(rel, kCombinedFile)) {
      CheckCombined(path);
      files.push_back({SetFileKind::kCombined, rel, {}});
      has_main = true;
    }
  }
  if (!has_main) Refuse(dir, "not a compiled set: no .rules and no .rules.v2");
  std::stable_sort(files.begin(), files.end(),
                   [](const SetFile &a, const SetFile &b) { return a.kind < b.kind; });
  return files;
}

// The set files directly in base/sub (sub "" or a directory of the layout, ending in '/'). An
// entry that goes away while the directory is read is no file of the set; a directory that is
// missing holds none.
void AddSetFilesIn(const std::string &base, const std::string &sub, std::vector<std::string> *out) {
  std::error_code ec;
  fs::directory_iterator it(base + "/" + sub, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    Refuse(base + "/" + sub, ec.message());
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) Refuse(base + "/" + sub, ec.message());
    const std::string rel = sub + it->path().filename().string();
    std::error_code gone;
    if (IsSetFileName(rel) && it->is_regular_file(gone)) out->push_back(rel);
  }
}

std::vector<std::string> InstalledSetFiles(const std::string &base) {
  // Only the directories a set has files in: the base holds other things too (staging,
  // retired script directories, the lock files, whatever else was put there), which are no
  // part of the set and may come and go while it is read.
  std::vector<std::string> out;
  for (const char *sub : {"", kVersionedDir, kApplicationsDir, kScriptRulesDir}) {
    AddSetFilesIn(base, sub, &out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zelt::rules
