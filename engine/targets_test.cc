#include <gtest/gtest.h>
#include <pcre.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "request/settings_internal.h"
#include "rules/compiled_pcre.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "testing/test_arena.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/engine.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/storage.h"

namespace zelt {
namespace {

using testing::TempDir;
using testing::TestArena;

// Starts every test from the process's initial state, whatever ran before in this process.
class EngineStateTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    ResetLibraryState();
    zelt_free_func_params_new();
    target_set_view = nullptr;
    fp_table_view = nullptr;
  }
  static void SetParams(const std::vector<std::string> &values) {
    zelt_free_func_params_new();
    for (const auto &v : values) ASSERT_EQ(zelt_add_func_param_new(v.c_str(), v.size()), 0);
  }
};

// A compiled PCRE pattern copied into the arena, as a database builder stores it.
void *CompileInto(void *arena, const char *pattern) {
  const std::vector<unsigned char> code = rules::CompilePcre(pattern);
  return brp_dup(arena, code.data(), code.size());
}

// ---- false-positive tables ------------------------------------------------------------------

struct EntryDef {
  const char *value_class;  // NULL: no class
  const char *pattern;      // NULL: pattern_count 0
};

struct KeyDef {
  std::string key;
  std::vector<EntryDef> entries;
};

// An fp_table laid out in an arena as a database holds it: keys in a set of the arena,
// entry_lists parallel to the set's order, entries chained by next.
class FpTableFixture {
 public:
  explicit FpTableFixture(const std::vector<KeyDef> &keys) {
    void *arena = arena_.get();
    table_ = static_cast<fp_table *>(brp_malloc(arena, sizeof(fp_table)));
    std::memset(table_, 0, sizeof(fp_table));
    const auto count = static_cast<uint32_t>(keys.size());
    zelt_initialize_rev_ordered_set(&table_->keys, count, arena);
    for (const auto &k : keys) {
      EXPECT_GE(zelt_rev_ordered_set_insert(&table_->keys, k.key.data(),
                                            static_cast<uint32_t>(k.key.size())),
                0);
    }
    auto *lists = static_cast<fp_entry_slot *>(brp_malloc(arena, count * sizeof(fp_entry_slot)));
    for (const auto &k : keys) {
      const int index =
          zelt_rev_ordered_find(&table_->keys, k.key.data(), static_cast<uint32_t>(k.key.size()));
      lists[index].first = BuildList(k.entries);
    }
    table_->entry_lists = lists;
    table_->entry_list_count = static_cast<int32_t>(count);
  }

  FpTableFixture(const FpTableFixture &) = delete;
  FpTableFixture &operator=(const FpTableFixture &) = delete;

  fp_table *table() { return table_; }

 private:
  chain_rule *BuildList(const std::vector<EntryDef> &entries) {
    chain_rule *first = nullptr;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      auto *entry = static_cast<chain_rule *>(brp_malloc(arena_.get(), sizeof(chain_rule)));
      std::memset(entry, 0, sizeof(chain_rule));
      if (e->value_class != nullptr) entry->value_class = brp_strdup(arena_.get(), e->value_class);
      if (e->pattern != nullptr) {
        entry->flow_pattern.pattern_count = 1;
        entry->flow_pattern.code = CompileInto(arena_.get(), e->pattern);
      }
      entry->next = first;
      first = entry;
    }
    return first;
  }

  TestArena arena_{1 << 16};
  fp_table *table_ = nullptr;
};

// Keys and entries shared by the false-positive cases. "R" marks a regular-expression entry.
FpTableFixture SampleTable() {
  return FpTableFixture({
      {"index.php", {{"R", "ev"}, {"A", "kl"}, {nullptr, "zz"}, {"R", nullptr}}},
      {"admin/edit.php", {{"R", "no-match-here"}}},
      {"***", {{"A", nullptr}, {"A", "fb"}, {"R", "kl"}}},
  });
}

class CheckFpInnerTest : public EngineStateTest {};

TEST_F(CheckFpInnerTest, MatchesEntriesOfTheScriptKeyOrTheFallback) {
  FpTableFixture fixture = SampleTable();
  const struct {
    const char *script;
    const char *subject;
    int fallback;
    int expected;
  } cases[] = {
      // The script's own key: anchored patterns, and 'A' entries for the empty subject only.
      {"/var/www/site/index.php", "ev|kl", 0, 1},
      {"/var/www/site/index.php", "kl|ev", 0, 0},  // "ev" is anchored at the start
      {"/var/www/site/index.php", "kl|ev", 1, 0},  // a key matched: no fallback, though "kl" would
      {"/var/www/site/index.php", "", 0, 1},       // the 'A' entry
      {"/var/www/site/index.php", "kl", 0, 0},     // an 'A' entry's pattern is never tried
      {"/var/www/site/index.php", "zz", 0, 0},     // an entry without value_class never matches
      {"/var/www/site/index.php", nullptr, 1, 0},
      {"/var/www/admin/edit.php", "kl", 1, 0},     // the key's list decides alone
      // No key ends the script's path: only the fallback's regular-expression entries.
      {"/var/www/site/main.php", "kl|ev", 0, 0},
      {"/var/www/site/main.php", "kl|ev", 1, 1},
      {"/var/www/site/main.php", "ev", 1, 0},
      {"/var/www/site/main.php", "", 1, 0},    // 'A' entries do not take part in the fallback
      {"/var/www/site/main.php", "fb", 1, 0},  // nor does an 'A' entry's pattern
      {"", "kl", 1, 1},
      {"", "ev", 0, 0},
  };
  for (const auto &c : cases) {
    zelt_set_cur_php_fname(c.script, nullptr, 1);
    const int length = c.subject != nullptr ? static_cast<int>(std::strlen(c.subject)) : 0;
    EXPECT_EQ(zelt_check_fp_inner(c.subject, length, c.fallback, fixture.table()), c.expected)
        << c.script << " / " << (c.subject != nullptr ? c.subject : "(null)") << " / fallback "
        << c.fallback;
  }
}

TEST_F(CheckFpInnerTest, SubjectLengthBoundsTheMatch) {
  FpTableFixture fixture({{"index.php", {{"R", "ev\\|kl"}}}});
  zelt_set_cur_php_fname("/var/www/index.php", nullptr, 1);
  EXPECT_EQ(zelt_check_fp_inner("ev|kl", 5, 0, fixture.table()), 1);
  EXPECT_EQ(zelt_check_fp_inner("ev|kl", 3, 0, fixture.table()), 0);
}

TEST_F(CheckFpInnerTest, EmptyListOfAKeyFallsBackLikeNoKey) {
  FpTableFixture fixture({{"index.php", {}}, {"***", {{"R", "kl"}}}});
  zelt_set_cur_php_fname("/var/www/index.php", nullptr, 1);
  EXPECT_EQ(zelt_check_fp_inner("kl", 2, 1, fixture.table()), 1);
  EXPECT_EQ(zelt_check_fp_inner("kl", 2, 0, fixture.table()), 0);
}

TEST_F(CheckFpInnerTest, MissingOrMalformedTablesAreNoFalsePositive) {
  zelt_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  EXPECT_EQ(zelt_check_fp_inner("ev", 2, 1, nullptr), 0);

  FpTableFixture empty({});
  EXPECT_EQ(zelt_check_fp_inner("ev", 2, 1, empty.table()), 0);

  // Keys with entries but no entry array: neither the script's key nor "***" is read.
  FpTableFixture no_lists = SampleTable();
  no_lists.table()->entry_lists = nullptr;
  EXPECT_EQ(zelt_check_fp_inner("ev", 2, 1, no_lists.table()), 0);
  zelt_set_cur_php_fname("/var/www/site/main.php", nullptr, 1);
  EXPECT_EQ(zelt_check_fp_inner("kl", 2, 1, no_lists.table()), 0);

  // An array shorter than the keys: a key beyond it has no list ("***" sorts first, index 0,
  // so the fallback still answers for index.php at index 1).
  FpTableFixture short_lists({{"index.php", {{"R", "ev"}}}, {"***", {{"R", "kl"}}}});
  short_lists.table()->entry_list_count = 1;
  zelt_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  EXPECT_EQ(zelt_check_fp_inner("ev", 2, 1, short_lists.table()), 0);
  EXPECT_EQ(zelt_check_fp_inner("kl", 2, 1, short_lists.table()), 1);
  short_lists.table()->entry_list_count = 0;
  EXPECT_EQ(zelt_check_fp_inner("kl", 2, 1, short_lists.table()), 0);
}

// ---- target detection -----------------------------------------------------------------------

// A site under a temporary directory (resolved, since the detection compares resolved paths):
// <root>/site/index.php, <root>/site/uploads/x.php, <root>/site/uploads/deep/z.php.
class TargetDetectionTest : public EngineStateTest {
 protected:
  void SetUp() override {
    EngineStateTest::SetUp();
    char *real = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    free(real);
    std::filesystem::create_directories(root_ + "/site/uploads/deep");
    for (const char *f : {"/site/index.php", "/site/uploads/x.php", "/site/uploads/deep/z.php"}) {
      rules::WriteFile(root_ + f, "<?php\n");
    }
    script_ = root_ + "/site/index.php";
  }

  // A heap set of the given endings, released at scope exit.
  struct Targets {
    alignas(8) rev_ordered_set set{};
    explicit Targets(const std::vector<std::string> &endings) {
      zelt_initialize_rev_ordered_set(&set, static_cast<uint32_t>(endings.size()), nullptr);
      for (const auto &e : endings) {
        EXPECT_GE(zelt_rev_ordered_set_insert(&set, e.data(), static_cast<uint32_t>(e.size())),
                  0);
      }
    }
    ~Targets() { zelt_deallocated_rev_ordered_set(&set); }
  };

  TempDir dir_;
  std::string root_;
  std::string script_;
};

TEST_F(TargetDetectionTest, PathOrItsDirectoryEndsWithATarget) {
  const struct {
    const char *script;  // NULL: the site's index.php
    std::string path;
    std::string target;
    int expected;
  } cases[] = {
      {nullptr, "uploads/x.php", "/site/uploads", 1},           // resolved: its directory
      {nullptr, "uploads/x.php", "uploads/x.php", 1},           // resolved: the file itself
      {nullptr, "./uploads/../uploads/x.php", "/site/uploads", 1},
      {nullptr, "uploads/missing.php", "/site/uploads", 0},     // kept as written: "uploads"
      {nullptr, "uploads/missing.php", "uploads", 1},
      {nullptr, "uploads/deep/z.php", "/site/uploads", 0},      // one directory level only
      {nullptr, "index.php", "/site/uploads", 0},
      {nullptr, "x.php", "x.php", 1},                           // no '/', not resolved
      {nullptr, "x.php", "/site/uploads", 0},
      {nullptr, root_ + "/site/uploads/x.php", "/site/uploads", 1},
      // Without a current script, or with one in the root, the base is "/".
      {"", root_.substr(1) + "/site/uploads/x.php", root_ + "/site/uploads", 1},
      {"/index.php", root_.substr(1) + "/site/uploads/x.php", root_ + "/site/uploads", 1},
      {"index.php", root_.substr(1) + "/site/uploads/x.php", root_ + "/site/uploads", 1},
  };
  for (const auto &c : cases) {
    zelt_set_cur_php_fname(c.script != nullptr ? c.script : script_.c_str(), nullptr, 1);
    Targets targets({c.target});
    EXPECT_EQ(zelt_target_detection_by_map_reverse(c.path.c_str(), &targets.set), c.expected)
        << "script " << (c.script != nullptr ? c.script : script_) << ", path " << c.path
        << ", target " << c.target;
  }
}

TEST_F(TargetDetectionTest, RelativeBaseIsTheScriptDirectoryNotTheWorkingDirectory) {
  // From the site's directory as working directory, "uploads/x.php" would resolve; for a script
  // in the root it must be taken against "/" and stay as written.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(root_ + "/site");
  zelt_set_cur_php_fname("/index.php", nullptr, 1);
  Targets targets({root_ + "/site/uploads"});
  const int result = zelt_target_detection_by_map_reverse("uploads/x.php", &targets.set);
  std::filesystem::current_path(previous);
  EXPECT_EQ(result, 0);
}

TEST_F(TargetDetectionTest, NullPathOrSetIsNoTarget) {
  zelt_set_cur_php_fname(script_.c_str(), nullptr, 1);
  Targets targets({""});  // the empty ending matches any path
  EXPECT_EQ(zelt_target_detection_by_map_reverse("x", &targets.set), 1);
  EXPECT_EQ(zelt_target_detection_by_map_reverse(nullptr, &targets.set), 0);
  EXPECT_EQ(zelt_target_detection_by_map_reverse("x", nullptr), 0);
}

TEST_F(TargetDetectionTest, AnyParameterLongerThanFourBytesMayBeATarget) {
  zelt_set_cur_php_fname(script_.c_str(), nullptr, 1);
  Targets targets({"abcd", "/site/uploads"});
  target_set_view = &targets.set;
  const struct {
    std::vector<std::string> params;
    int expected;
  } cases[] = {
      {{}, 0},
      {{"abcd"}, 0},  // 4 bytes: never examined
      {{"xabcd"}, 1},
      {{"one", "two.txt", "uploads/x.php"}, 1},  // the third, resolved
      {{"uploads/missing.php", "none"}, 0},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "zabcd"}, 1},  // the tenth slot
  };
  for (const auto &c : cases) {
    SetParams(c.params);
    EXPECT_EQ(zelt_target_fpa_postivie_detection_by_map_reverse(), c.expected)
        << ::testing::PrintToString(c.params);
  }

  // Values past the count are not parameters, though they stay in their slots.
  SetParams({"one", "xabcd"});
  zelt_free_func_params_new();
  ASSERT_EQ(zelt_add_func_param_new("one", 3), 0);
  EXPECT_EQ(zelt_target_fpa_postivie_detection_by_map_reverse(), 0);

  // No legacy database loaded.
  SetParams({"xabcd"});
  target_set_view = nullptr;
  EXPECT_EQ(zelt_target_fpa_postivie_detection_by_map_reverse(), 0);
}

}  // namespace
}  // namespace zelt
