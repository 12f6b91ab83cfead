#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/whitelist_internal.h"
#include "request/settings_internal.h"
#include "rules/legacy_db_writer.h"
#include "stats/counters_internal.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "zelt/chain.h"
#include "zelt/database.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/stats.h"
#include "zelt/storage.h"

namespace zelt {
namespace {

using testing::PrefixRule;
using testing::TimedIds;

using rules::LegacyRule;
using rules::LegacyScript;
using testing::TempDir;

rules::LegacyDescription WithScripts(std::vector<LegacyScript> scripts) {
  rules::LegacyDescription d;
  d.scripts = std::move(scripts);
  return d;
}

// Identifiers of a rule list, in list order.
std::vector<uint64_t> ListIds(const script_rules_handle *handle) {
  std::vector<uint64_t> ids;
  if (handle == nullptr) return ids;
  for (const chain_rule *r = handle->first_rule; r != nullptr; r = r->next) {
    const uint64_t id = r->rule_id;  // a packed field: copied, never bound to a reference
    ids.push_back(id);
  }
  return ids;
}

// What a file of the test installation holds.
enum class FileForm { kMissing, kGood, kNoRoot, kGarbage };

class ScriptRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryState();
    UseBase("base");
  }
  void TearDown() override { ResetLibraryState(); }

  // Makes dir_/name the installed base directory, with an empty script-rules directory.
  void UseBase(const std::string &name) {
    base_ = dir_.File(name);
    std::filesystem::create_directories(RulesDir());
    ASSERT_EQ(zelt_set_opts_base_dir(base_.c_str()), 0);
  }
  std::string RulesDir() const { return base_ + "/" + rules::kScriptRulesDir; }
  std::string InRulesDir(const std::string &name) const { return RulesDir() + "/" + name; }

  // Writes an arena dump (or its mapped twin, when mapped) at path in the given form; `good`
  // writes the real content.
  template <typename WriteGood>
  void WriteForm(FileForm form, const std::string &path, bool mapped, WriteGood good) {
    const std::string dump = mapped ? dir_.File("staging") : path;
    switch (form) {
      case FileForm::kMissing:
        return;
      case FileForm::kGood:
        good(dump);
        break;
      case FileForm::kNoRoot:
        rules::WriteScriptRulesDump({}, dump);
        break;
      case FileForm::kGarbage:
        rules::WriteFile(path, std::string(64, 'G'));
        return;
    }
    if (mapped) testing::WriteQuietMappedDump(dump, path);
  }

  TempDir dir_;
  std::string base_;
};

// ---- the script index -----------------------------------------------------------------------

TEST_F(ScriptRulesTest, IndexComesFromTheMappedDumpElseTheArenaDump) {
  struct Case {
    FileForm mapped;
    FileForm dump;
    const char *found;  // the key with rules, or nullptr for none
  };
  const Case cases[] = {
      {FileForm::kGood, FileForm::kGood, "/a.php"},
      {FileForm::kGood, FileForm::kMissing, "/a.php"},
      {FileForm::kNoRoot, FileForm::kGood, "/b.php"},
      {FileForm::kGarbage, FileForm::kGood, "/b.php"},
      {FileForm::kMissing, FileForm::kGood, "/b.php"},
      {FileForm::kMissing, FileForm::kMissing, nullptr},
      {FileForm::kNoRoot, FileForm::kNoRoot, nullptr},
      {FileForm::kMissing, FileForm::kGarbage, nullptr},
  };
  // The mapped index names a.php, the arena dump b.php; both have rule files.
  const std::vector<LegacyScript> index_a = {{"/a.php", "a", std::nullopt}};
  const std::vector<LegacyScript> index_b = {{"/b.php", "b", std::nullopt}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    ResetLibraryState();
    UseBase("index" + std::to_string(n++));
    rules::WriteScriptRulesDump({PrefixRule(1, "ev|")}, InRulesDir("a.srule"));
    rules::WriteScriptRulesDump({PrefixRule(2, "ev|")}, InRulesDir("b.srule"));
    // The mapped form last, so that nothing made after it reuses the address it records.
    WriteForm(c.dump, InRulesDir(rules::kScriptIndexFile), false,
              [&](const std::string &p) { rules::WriteScriptIndexDump(index_b, p); });
    WriteForm(c.mapped, InRulesDir(rules::kScriptIndexMappedFile), true,
              [&](const std::string &p) { rules::WriteScriptIndexDump(index_a, p); });

    zelt_load_script_rules();
    const std::string src_a = "/a.php";
    const std::string src_b = "/b.php";
    const script_rules_handle *a = zelt_get_script_rules("/a.php", src_a.c_str());
    const script_rules_handle *b = zelt_get_script_rules("/b.php", src_b.c_str());
    const std::string found = c.found == nullptr ? "" : c.found;
    EXPECT_EQ(ListIds(a), found == "/a.php" ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
    EXPECT_EQ(ListIds(b), found == "/b.php" ? std::vector<uint64_t>{2} : std::vector<uint64_t>{});
  }
}

// Loading again while an index is held: a mapped index that maps replaces it (the old one is
// released); when none maps, the held index stays and the arena dump is not read again. A
// mapped index still held cannot be mapped a second time.
TEST_F(ScriptRulesTest, LoadingAgainReplacesTheIndexOnlyByANewMapping) {
  enum class Then { kNewMappedIndex, kNewArenaDump, kSameMappedIndex };
  struct Case {
    Then then;
    const char *found;  // the key with rules after the second load
  };
  const Case cases[] = {
      {Then::kNewMappedIndex, "/b.php"},
      {Then::kNewArenaDump, "/a.php"},
      {Then::kSameMappedIndex, "/a.php"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    ResetLibraryState();
    UseBase("again" + std::to_string(n++));
    const bool mapped = c.then == Then::kSameMappedIndex;
    testing::WriteLegacyFiles(
        WithScripts({{"/a.php", "a", std::vector<LegacyRule>{PrefixRule(1, "e")}}}), base_, mapped);
    zelt_load_script_rules();
    const std::vector<LegacyScript> index_b = {{"/b.php", "a", std::nullopt}};
    if (c.then == Then::kNewArenaDump) {
      rules::WriteScriptIndexDump(index_b, InRulesDir(rules::kScriptIndexFile));
    } else if (c.then == Then::kNewMappedIndex) {
      WriteForm(FileForm::kGood, InRulesDir(rules::kScriptIndexMappedFile), true,
                [&](const std::string &p) { rules::WriteScriptIndexDump(index_b, p); });
    }
    zelt_load_script_rules();
    const std::string src_a = "/a.php";
    const std::string src_b = "/b.php";
    const std::string found = c.found;
    EXPECT_EQ(ListIds(zelt_get_script_rules("/a.php", src_a.c_str())),
              found == "/a.php" ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
    EXPECT_EQ(ListIds(zelt_get_script_rules("/b.php", src_b.c_str())),
              found == "/b.php" ? std::vector<uint64_t>{1} : std::vector<uint64_t>{});
  }
  // Once released, a mapped index maps again.
  zelt_reset_script_rules();
  zelt_free_script_index();
  const std::string src = "/a.php";
  EXPECT_EQ(zelt_get_script_rules("/a.php", src.c_str()), nullptr);
  zelt_load_script_rules();
  EXPECT_EQ(ListIds(zelt_get_script_rules("/a.php", src.c_str())), std::vector<uint64_t>{1});
}

// ---- rule files of a key --------------------------------------------------------------------

TEST_F(ScriptRulesTest, RulesComeFromTheMappedDumpElseTheArenaDump) {
  struct Case {
    FileForm mapped;
    FileForm dump;
    std::vector<uint64_t> ids;  // empty: no rules for the key
    bool from_mapping;
  };
  const Case cases[] = {
      {FileForm::kGood, FileForm::kGood, {11, 13}, true},
      {FileForm::kGood, FileForm::kMissing, {11, 13}, true},
      {FileForm::kNoRoot, FileForm::kGood, {12}, false},
      {FileForm::kGarbage, FileForm::kGood, {12}, false},
      {FileForm::kMissing, FileForm::kGood, {12}, false},
      {FileForm::kMissing, FileForm::kMissing, {}, false},
      {FileForm::kNoRoot, FileForm::kNoRoot, {}, false},
      {FileForm::kGarbage, FileForm::kGarbage, {}, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    ResetLibraryState();
    UseBase("rules" + std::to_string(n++));
    rules::WriteScriptIndexDump({{"/s.php", "s", std::nullopt}},
                                  InRulesDir(rules::kScriptIndexFile));
    WriteForm(c.dump, InRulesDir("s.srule"), false, [](const std::string &p) {
      rules::WriteScriptRulesDump({PrefixRule(12, "a")}, p);
    });
    WriteForm(c.mapped, InRulesDir("s.sruledump"), true, [](const std::string &p) {
      rules::WriteScriptRulesDump({PrefixRule(11, "a"), PrefixRule(13, "b")}, p);
    });

    zelt_load_script_rules();
    const std::string src = "/s.php";
    const script_rules_handle *h = zelt_get_script_rules("/s.php", src.c_str());
    EXPECT_EQ(ListIds(h), c.ids);
    if (h != nullptr) {
      EXPECT_EQ(brp_get_pointer_with_number(h->rules_arena, 0), h->first_rule);
      EXPECT_EQ(h->rules_release, c.from_mapping ? &mmapdumpfile_free : &::free);
    }
  }
}

uint64_t Addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Stores 8-byte values into a mapped dump file at fields named by their address in the file's
// arena as mapped: `edit` gets the arena and its end and returns {field, value} pairs.
using ArenaEdit = std::vector<std::pair<const void *, uint64_t>> (*)(void *arena, uint64_t end);
void EditMapped(const std::string &path, ArenaEdit edit) {
  std::vector<std::pair<uint64_t, uint64_t>> patches;
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(path.c_str(), &release);
  ASSERT_NE(arena, nullptr);
  const uint64_t file_start = Addr(arena) - BRP_MMAP_DUMP_HEADER_SIZE;
  for (const auto &[field, value] : edit(arena, Addr(arena) + brp_get_region_size(arena))) {
    patches.emplace_back(Addr(field) - file_start, value);
  }
  release(arena);
  std::string bytes = rules::ReadFile(path);
  for (const auto &[offset, value] : patches) std::memcpy(bytes.data() + offset, &value, 8);
  rules::WriteFile(path, bytes);
}

const chain_rule *FirstRule(void *arena) {
  return static_cast<const chain_rule *>(brp_get_pointer_with_number(arena, 0));
}
// The field of slot 0, in the arena's pointer table.
const void *SlotZeroField(void *arena) {
  uint64_t table;
  std::memcpy(&table, static_cast<const uint8_t *>(arena) + 24, 8);
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(table));
}

// The recognizer walks a script's list on every check: a mapped list that leaves its arena or
// loops, or a root past the arena's end, is not used, and the arena dump is loaded instead.
TEST_F(ScriptRulesTest, MappedRulesThatLeaveTheArenaOrLoopAreNotUsed) {
  using Patches = std::vector<std::pair<const void *, uint64_t>>;
  struct Case {
    const char *what;
    ArenaEdit edit;
  };
  const Case cases[] = {
      {"the second rule leads back to the first",
       [](void *a, uint64_t) -> Patches { return {{&FirstRule(a)->next->next, Addr(FirstRule(a))}}; }},
      {"the first rule leads to itself",
       [](void *a, uint64_t) -> Patches { return {{&FirstRule(a)->next, Addr(FirstRule(a))}}; }},
      {"the first rule leads past the end",
       [](void *a, uint64_t end) -> Patches { return {{&FirstRule(a)->next, end - 8}}; }},
      {"the root lies past the end",
       [](void *a, uint64_t end) -> Patches { return {{SlotZeroField(a), end - 100}}; }},
      {"the second rule's prefix leaves the arena",
       [](void *a, uint64_t end) -> Patches { return {{&FirstRule(a)->next->prefix, end}}; }},
      {"the second rule's param_set lies past the end",
       [](void *a, uint64_t end) -> Patches {
         const rev_ordered_set *set = &FirstRule(a)->next->param_set;
         return {{&set->rev_count, 1 | (uint64_t{1} << 32)}, {&set->rev_items, end - 4}};
       }},
      {"the first rule's flow pattern lies past the end",
       [](void *a, uint64_t end) -> Patches {
         const chain_rule *r = FirstRule(a);
         return {{&r->flow_pattern, 1}, {&r->flow_pattern.code, end - 32}};
       }},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetLibraryState();
    UseBase("damaged" + std::to_string(n++));
    rules::WriteScriptIndexDump({{"/s.php", "s", std::nullopt}},
                                  InRulesDir(rules::kScriptIndexFile));
    rules::WriteScriptRulesDump({PrefixRule(12, "a")}, InRulesDir("s.srule"));
    WriteForm(FileForm::kGood, InRulesDir("s.sruledump"), true, [](const std::string &p) {
      rules::WriteScriptRulesDump({PrefixRule(11, "a"), PrefixRule(13, "b")}, p);
    });
    EditMapped(InRulesDir("s.sruledump"), c.edit);

    zelt_load_script_rules();
    const std::string src = "/s.php";
    const script_rules_handle *h = zelt_get_script_rules("/s.php", src.c_str());
    EXPECT_EQ(ListIds(h), std::vector<uint64_t>{12});
    if (h != nullptr) {
      EXPECT_EQ(h->rules_release, &::free);
    }
  }
}

// An index whose root runs past its arena is not used; the arena dump's index is.
TEST_F(ScriptRulesTest, MappedIndexWhoseRootLeavesTheArenaIsNotUsed) {
  rules::WriteScriptIndexDump({{"/b.php", "b", std::nullopt}},
                                InRulesDir(rules::kScriptIndexFile));
  WriteForm(FileForm::kGood, InRulesDir(rules::kScriptIndexMappedFile), true,
            [&](const std::string &p) { rules::WriteScriptIndexDump({{"/a.php", "a", std::nullopt}}, p); });
  EditMapped(InRulesDir(rules::kScriptIndexMappedFile),
             [](void *a, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
               return {{SlotZeroField(a), end - 16}};
             });
  rules::WriteScriptRulesDump({PrefixRule(21, "a")}, InRulesDir("a.srule"));
  rules::WriteScriptRulesDump({PrefixRule(22, "a")}, InRulesDir("b.srule"));
  zelt_load_script_rules();
  const std::string a = "/a.php", b = "/b.php";
  EXPECT_EQ(ListIds(zelt_get_script_rules("/a.php", a.c_str())), std::vector<uint64_t>{});
  EXPECT_EQ(ListIds(zelt_get_script_rules("/b.php", b.c_str())), std::vector<uint64_t>{22});
}

// The index at slot 0 of a script index arena.
const typed_map *IndexRoot(void *arena) {
  return static_cast<const typed_map *>(brp_get_pointer_with_number(arena, 0));
}

// An index whose map or base-name texts leave the arena is not used; the arena dump's index is.
TEST_F(ScriptRulesTest, MappedIndexWhoseMapLeavesTheArenaIsNotUsed) {
  using Patches = std::vector<std::pair<const void *, uint64_t>>;
  struct Case {
    const char *what;
    ArenaEdit edit;
  };
  const Case cases[] = {
      {"the bucket array lies past the end",
       [](void *a, uint64_t end) -> Patches { return {{&IndexRoot(a)->head.buckets, end - 4}}; }},
      {"the entry leads to itself",
       [](void *a, uint64_t) -> Patches {
         const map_entry *e = IndexRoot(a)->head.buckets[0].head;
         return {{&e->next, Addr(e)}};
       }},
      {"the base name leaves the arena",
       [](void *a, uint64_t end) -> Patches {
         const void *value = IndexRoot(a)->head.buckets[0].head->value;
         return {{value, end}};
       }},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetLibraryState();
    UseBase("index" + std::to_string(n++));
    rules::WriteScriptIndexDump({{"/a.php", "b", std::nullopt}},
                                  InRulesDir(rules::kScriptIndexFile));
    WriteForm(FileForm::kGood, InRulesDir(rules::kScriptIndexMappedFile), true,
              [&](const std::string &p) {
                rules::WriteScriptIndexDump({{"/a.php", "a", std::nullopt}}, p);
              });
    EditMapped(InRulesDir(rules::kScriptIndexMappedFile), c.edit);
    rules::WriteScriptRulesDump({PrefixRule(21, "a")}, InRulesDir("a.srule"));
    rules::WriteScriptRulesDump({PrefixRule(22, "a")}, InRulesDir("b.srule"));
    zelt_load_script_rules();
    const std::string a = "/a.php";
    EXPECT_EQ(ListIds(zelt_get_script_rules("/a.php", a.c_str())), std::vector<uint64_t>{22});
  }
}

TEST_F(ScriptRulesTest, KeysWithoutRuleFilesOrBaseNameOrEntryHaveNoRules) {
  testing::WriteLegacyFiles(
      WithScripts({{"/s.php", "s", std::vector<LegacyRule>{PrefixRule(1, "e")}},
                   {"/nobase.php", std::nullopt, std::nullopt},
                   {"/nofiles.php", "nofiles", std::nullopt}}),
      base_, false);
  zelt_load_script_rules();
  const std::string src[4] = {"1", "2", "3", "4"};
  EXPECT_EQ(ListIds(zelt_get_script_rules("/s.php", src[0].c_str())), std::vector<uint64_t>{1});
  EXPECT_EQ(zelt_get_script_rules("/nobase.php", src[1].c_str()), nullptr);
  EXPECT_EQ(zelt_get_script_rules("/nofiles.php", src[2].c_str()), nullptr);
  EXPECT_EQ(zelt_get_script_rules("/absent.php", src[3].c_str()), nullptr);
}

// ---- the cache and its slots ----------------------------------------------------------------

// A key whose files are missing is marked: neither the slot nor the cache goes back to the
// files, even once they exist, until a reset.
TEST_F(ScriptRulesTest, KeyWithoutRulesStaysMarkedUntilReset) {
  for (const char *key : {"/s.php", "*"}) {
    SCOPED_TRACE(key);
    ResetLibraryState();
    UseBase(key[0] == '*' ? "star" : "script");
    rules::WriteScriptIndexDump({{key, "s", std::nullopt}},
                                  InRulesDir(rules::kScriptIndexFile));
    zelt_load_script_rules();
    const std::string src1 = "first";
    const std::string src2 = "second";
    EXPECT_EQ(zelt_get_script_rules(key, src1.c_str()), nullptr);

    rules::WriteScriptRulesDump({PrefixRule(5, "e")}, InRulesDir("s.srule"));
    EXPECT_EQ(zelt_get_script_rules(key, src1.c_str()), nullptr) << "from the slot";
    EXPECT_EQ(zelt_get_script_rules(key, src2.c_str()), nullptr) << "from the cache";

    zelt_reset_script_rules();
    EXPECT_EQ(ListIds(zelt_get_script_rules(key, src1.c_str())), std::vector<uint64_t>{5});
  }
}

TEST_F(ScriptRulesTest, SlotsAnswerBySourcePointerAndKeyAndTheCacheByKey) {
  testing::WriteLegacyFiles(
      WithScripts({{"/a.php", "a", std::vector<LegacyRule>{PrefixRule(1, "e")}},
                   {"/b.php", "b", std::vector<LegacyRule>{PrefixRule(2, "e")}},
                   {"*", "all", std::vector<LegacyRule>{PrefixRule(3, "e")}}}),
      base_, false);
  zelt_load_script_rules();
  const std::string src1 = "/a.php";
  const std::string src2 = "/a.php";
  const std::string src3 = "/b.php";
  script_rules_handle *a = zelt_get_script_rules("/a.php", src1.c_str());
  script_rules_handle *star = zelt_get_script_rules("*", src1.c_str());
  ASSERT_EQ(ListIds(a), std::vector<uint64_t>{1});
  ASSERT_EQ(ListIds(star), std::vector<uint64_t>{3});
  // The "*" slot does not disturb the script slot.
  EXPECT_EQ(zelt_get_script_rules("/a.php", src1.c_str()), a);

  std::filesystem::remove_all(RulesDir());
  // A new source pointer for a cached key: refilled from the cache, no file needed.
  EXPECT_EQ(zelt_get_script_rules("/a.php", src2.c_str()), a);
  // The same source pointer with another key is no hit: that key was never loaded, and its
  // files are gone.
  EXPECT_EQ(zelt_get_script_rules("/b.php", src2.c_str()), nullptr);
  EXPECT_EQ(zelt_get_script_rules("/a.php", src2.c_str()), a);
  // Another pointer for a key never loaded: the files are gone.
  EXPECT_EQ(zelt_get_script_rules("/b.php", src3.c_str()), nullptr);
  EXPECT_EQ(zelt_get_script_rules("*", src3.c_str()), star);

  // After a reset nothing is remembered, not even by the slots.
  zelt_reset_script_rules();
  EXPECT_EQ(zelt_get_script_rules("/a.php", src1.c_str()), nullptr);
  EXPECT_EQ(zelt_get_script_rules("*", src1.c_str()), nullptr);
}

// A reset releases the handles (the sanitizer build reports a leak otherwise) and the next
// request loads the files as they are now.
TEST_F(ScriptRulesTest, ResetReleasesHandlesAndReloads) {
  testing::WriteLegacyFiles(
      WithScripts({{"/a.php", "a", std::vector<LegacyRule>{PrefixRule(1, "e")}}}), base_, false);
  zelt_load_script_rules();
  zelt_reset_script_rules();  // on an empty cache
  const std::string src = "/a.php";
  EXPECT_EQ(ListIds(zelt_get_script_rules("/a.php", src.c_str())), std::vector<uint64_t>{1});
  rules::WriteScriptRulesDump({PrefixRule(9, "e")}, InRulesDir("a.srule"));
  EXPECT_EQ(ListIds(zelt_get_script_rules("/a.php", src.c_str())), std::vector<uint64_t>{1});
  zelt_free_queue();
  EXPECT_EQ(ListIds(zelt_get_script_rules("/a.php", src.c_str())), std::vector<uint64_t>{9});
  zelt_reset_script_rules();
  zelt_reset_script_rules();
  EXPECT_EQ(ListIds(zelt_get_script_rules("/a.php", src.c_str())), std::vector<uint64_t>{9});
}

TEST_F(ScriptRulesTest, NoSourceOrNoIndexGivesNoRules) {
  testing::WriteLegacyFiles(
      WithScripts({{"*", "all", std::vector<LegacyRule>{PrefixRule(3, "e")}}}), base_, false);
  const std::string src = "/a.php";
  EXPECT_EQ(zelt_get_script_rules("*", src.c_str()), nullptr) << "index not loaded";
  zelt_load_script_rules();
  EXPECT_EQ(zelt_get_script_rules("*", nullptr), nullptr);
  EXPECT_EQ(ListIds(zelt_get_script_rules("*", src.c_str())), std::vector<uint64_t>{3});
  zelt_reset_script_rules();
  zelt_free_script_index();
  EXPECT_EQ(zelt_get_script_rules("*", src.c_str()), nullptr);
}

// A base name of length n made of directories of 200 characters and a last name.
std::string DeepName(size_t n) {
  std::string name;
  while (n - name.size() > 201) name += std::string(200, 'd') + "/";
  return name + std::string(n - name.size(), 'f');
}

// The rule file path is at most 4095 characters: one that long is loaded; one character more
// does not fit the 4096-byte buffer with its NUL and is no rule file (never read unterminated
// or cut to another name).
TEST_F(ScriptRulesTest, RulePathsUpTo4095CharactersAreUsed) {
  const size_t fixed = RulesDir().size() + 1 + std::strlen(rules::kScriptRulesSuffix);
  const std::string fits = DeepName(4095 - fixed);
  const std::string too_long = fits + "f";
  const std::string fits_path = InRulesDir(fits) + rules::kScriptRulesSuffix;
  ASSERT_EQ(fits_path.size(), 4095u);
  std::filesystem::create_directories(std::filesystem::path(fits_path).parent_path());
  rules::WriteScriptRulesDump({PrefixRule(7, "e")}, fits_path);
  rules::WriteScriptIndexDump(
      {{"/fits.php", fits, std::nullopt}, {"/long.php", too_long, std::nullopt}},
      InRulesDir(rules::kScriptIndexFile));
  zelt_load_script_rules();
  const std::string s1 = "1";
  const std::string s2 = "2";
  EXPECT_EQ(ListIds(zelt_get_script_rules("/fits.php", s1.c_str())), std::vector<uint64_t>{7});
  EXPECT_EQ(zelt_get_script_rules("/long.php", s2.c_str()), nullptr);
}

// A base name that begins with '/' still names a file below the script rules directory.
TEST_F(ScriptRulesTest, ABaseNameBeginningWithASlashStaysInTheDirectory) {
  const std::string outside = dir_.File("outside");
  rules::WriteScriptRulesDump({PrefixRule(9, "e")}, outside + rules::kScriptRulesSuffix);
  const std::string inside = RulesDir() + outside + rules::kScriptRulesSuffix;
  std::filesystem::create_directories(std::filesystem::path(inside).parent_path());
  rules::WriteScriptRulesDump({PrefixRule(8, "e")}, inside);
  rules::WriteScriptIndexDump({{"/s.php", outside, std::nullopt}},
                              InRulesDir(rules::kScriptIndexFile));
  zelt_load_script_rules();
  const std::string src = "1";
  EXPECT_EQ(ListIds(zelt_get_script_rules("/s.php", src.c_str())), std::vector<uint64_t>{8});
}

// ---- the script default recognizer ----------------------------------------------------------

class ScriptRecognizerTest : public ScriptRulesTest {
 protected:
  void SetUp() override {
    ScriptRulesTest::SetUp();
    LegacyRule flags8 = PrefixRule(301, "ev|");
    flags8.rule_flags = RULE_FLAG_REQUEST_INIT;
    LegacyRule flags12 = PrefixRule(302, "ev|");
    flags12.rule_flags = RULE_FLAG_REQUEST_INIT | RULE_FLAG_READ_ONLY_EXEMPT;
    flags12.rule_level = -5;
    const std::vector<LegacyScript> scripts = {
        {"/var/www/a.php", "a",
         std::vector<LegacyRule>{PrefixRule(101, "qq|"), PrefixRule(102, "ev|"),
                                 PrefixRule(103, "ev|")}},
        {"*", "all", std::vector<LegacyRule>{PrefixRule(201, "qq|"), PrefixRule(202, "ev|kl|")}},
        {"/var/www/flags.php", "flags", std::vector<LegacyRule>{flags8, flags12}},
        {"/var/www/none.php", "none", std::nullopt},
    };
    // The whole installation mapped, as the loader finds it.
    testing::WriteLegacyFiles(WithScripts(scripts), base_, true);
    zelt_load_script_rules();
    zelt_counter_saver_set_active(1, 1);
  }

  // The identifier of the rule found for flow, or 0.
  static uint64_t Recognize(const std::string &flow) {
    std::string buffer = flow;
    const chain_rule *rule = zelt_script_default_recognizer("eval", buffer.data(), buffer.size());
    return rule == nullptr ? 0 : rule->rule_id;
  }
};

TEST_F(ScriptRecognizerTest, TriesTheScriptsRulesThenEveryScriptsInOrder) {
  struct Case {
    std::optional<std::string> script;
    std::string flow;
    uint64_t found;
    std::vector<uint32_t> timed;
  };
  const Case cases[] = {
      {"/var/www/a.php", "ev|kl|", 102, {101, 102}},
      {"/var/www/a.php(12) : eval()'d code", "ev|kl|", 102, {101, 102}},
      {"/var/www/a.php", "kl|", 0, {101, 102, 103, 201, 202}},
      {"/var/www/other.php", "ev|kl|", 202, {201, 202}},
      {"/var/www/none.php", "ev|kl|", 202, {201, 202}},
      {"", "ev|kl|", 202, {201, 202}},
      // No level or flag test: the rule with flags 8 is tried (and fails in the matcher), the
      // one with flags 8 | 4 and level -5 is tried and matches.
      {"/var/www/flags.php", "ev|", 302, {301, 302}},
      {std::nullopt, "ev|kl|", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script.value_or("(no script)") + " " + c.flow);
    zelt_reset_script_rules();
    zelt_counter_saver_reset();
    zelt_set_cur_php_fname(c.script ? c.script->c_str() : nullptr, nullptr, 1);
    EXPECT_EQ(Recognize(c.flow), c.found);
    EXPECT_EQ(TimedIds(), c.timed);
    zelt_set_cur_php_fname(nullptr, nullptr, 1);
  }
  // Mapped files were used.
  const std::string src = "/var/www/a.php";
  const script_rules_handle *h = zelt_get_script_rules("/var/www/a.php", src.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->rules_release, &mmapdumpfile_free);
}

// A hit of the script slot's pointer is confirmed by the name's text: a script renamed through
// the same pointer gets its own rules at once.
TEST_F(ScriptRecognizerTest, SameSourcePointerWithAnotherNameGetsThatScriptsRules) {
  char name[64] = "/var/www/a.php";
  zelt_set_cur_php_fname(name, nullptr, 0);
  EXPECT_EQ(Recognize("ev|"), 102u);
  std::strcpy(name, "/var/www/flags.php");
  zelt_set_cur_php_fname(name, nullptr, 0);
  ASSERT_STREQ(zelt_get_cur_php_fname(), "/var/www/flags.php");
  EXPECT_EQ(Recognize("ev|"), 302u);
  std::strcpy(name, "/var/www/a.php");
  zelt_set_cur_php_fname(name, nullptr, 0);
  EXPECT_EQ(Recognize("ev|"), 102u);
  zelt_set_cur_php_fname(nullptr, nullptr, 0);
}

// A host's script name is freed at the end of its request; the next request's name, another
// script, is allocated where it was.
TEST_F(ScriptRecognizerTest, AFreedNameWhoseAddressComesBackForAnotherScript) {
  const char *const scripts[] = {"/var/www/a.php", "/var/www/flags.php", "/var/www/none.php",
                                 "/var/www/a.php"};
  const uint64_t found[] = {102, 302, 0, 102};
  char *const block = static_cast<char *>(std::malloc(64));
  ASSERT_NE(block, nullptr);
  for (size_t i = 0; i < 4; ++i) {
    // The same block stands for every request's name: what an allocator that hands a freed
    // block back does.
    std::strcpy(block, scripts[i]);
    zelt_set_cur_php_fname(block, nullptr, 0);
    EXPECT_EQ(Recognize("ev|"), found[i]) << scripts[i];
    zelt_free_cur_php_fname();
  }
  std::free(block);
}

}  // namespace
}  // namespace zelt
