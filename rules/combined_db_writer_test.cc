/*
 * Builds combined database images from an in-memory description and checks them at three levels:
 * raw bytes, records read after the loader has mapped the image, and scanners and regexes run from
 * the loaded data. Sample() is the shared description; most tests build it as it is or change one
 * thing in a copy first. The fixture tests that call Load() then read through PdAt and
 * CombinedDb(), which take no handle, so the loaded database is shared state that has to be reset
 * around each test. The JSON tests compare a parsed description with the same sample and check
 * where parse errors point. The build and image tests need no loader and look at error messages or
 * at image.bytes directly.
 */
#include "rules/combined_db_writer.h"

#include <gtest/gtest.h>
#include <hs/hs.h>
#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/combined_format.h"
#include "rules/compiled_pcre.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/combined.h"

namespace zelt::rules {
namespace {

// Kind and level are derived from the id so that the fields of one chain differ: id 11 gives kind
// 1 and level -11, id 12 gives kind 2 and level -12. The JSON text in JsonDescribesTheSameDatabase
// spells these values out, so a change of formula has to be repeated there.
CombinedChain Chain(int32_t id, std::optional<CombinedGroup> group,
                    std::optional<std::string> name, CombinedWords mask) {
  CombinedChain c;
  c.chain_id = id;
  c.chain_kind = id % 5;
  c.chain_level = -id;
  c.group = group;
  c.chain_name = std::move(name);
  c.mask = std::move(mask);
  return c;
}

// The match limits stay unset here; a caller that wants them sets them on the returned value, as
// Sample() does for its last confirmation.
CombinedConfirmation Confirmation(uint32_t bit, const char *regex, int options = 0) {
  CombinedConfirmation c;
  c.bit = bit;
  c.regex = regex;
  c.options = options;
  return c;
}

// Every record kind, several of each, with none links where the format allows them.
CombinedDatabase Sample() {
  CombinedDatabase db;
  db.db_sig = -42;
  db.state_words = 3;
  // Pattern ids from 150 up select a confirmation by position: 150 is the first entry and 152 the
  // third. The scanners below use both ids.
  db.confirm_base = 150;
  db.initial_state = CombinedWords{0x2, 0, 1};
  db.confirmations.push_back(Confirmation(130, "abc", PCRE_CASELESS));
  // The empty entry keeps its place in the table, so the next confirmation stays at id 152 and
  // does not move down to 151.
  db.confirmations.push_back(std::nullopt);
  db.confirmations.push_back(Confirmation(131, "(a|aa)+$"));
  // The two limits have different values so that a writer that swapped them would be noticed.
  db.confirmations.back()->match_limit = 1;
  db.confirmations.back()->match_limit_recursion = 7;
  db.scanners = {
      {"flow", {{"eval", 5, 0}, {"base64_decode", 150, HS_FLAG_CASELESS}}},
      {"params", {{"/etc/", 66, 0}, {"a+", 152, HS_FLAG_SINGLEMATCH}}},
      {"script", {{"\\.php$", 129, 0}}},
      {"exclude", {{"^/usr/share/", 0, 0}}},
  };
  db.exclude_scanner = "exclude";
  CombinedFunctionRule eval = MakeFunctionRule("eval", 'e', 0x1C);
  eval.flow_scanner = "flow";
  eval.param_scanner = "params";
  eval.script_scanner = "script";
  // Bit 129 lies in the third word (129 / 64 = 2), so the first mask reaches the last of the three
  // state words; the second mask gives all three words directly.
  eval.filters = {MakeFilter(66, CombinedBits({5, 129})), MakeFilter(5, CombinedWords{1, 2, 3})};
  // The three chains cover the optional links: group and name both present, both absent, and a
  // group without a name. The empty mask of the second one must read back as three zero words.
  eval.chains = {Chain(11, CombinedGroup{3, 0}, "first", CombinedBits({5})),
                 Chain(80001, std::nullopt, std::nullopt, CombinedWords{}),
                 Chain(12, CombinedGroup{0, 1}, std::nullopt, CombinedBits({2, 66, 130}))};
  // The cast makes the letter -23 as a signed byte; the JSON form of this rule writes the same
  // byte as 233. It checks a letter outside ASCII together with a rule that has no name.
  CombinedFunctionRule unnamed = MakeFunctionRule(nullptr, static_cast<int8_t>(0xE9), 0x801);
  // Both links name one scanner, so both fields must hold the same offset in the image.
  unnamed.param0_scanner = "params";
  unnamed.param1_scanner = "params";
  db.function_rules = {eval, unnamed, MakeFunctionRule("mail", 'm', 0x800)};
  db.mode_rule = MakeFunctionRule("fopen", 'f', 0x1000);
  db.mode_rule->chains = {Chain(14, CombinedGroup{0, 1}, "mode", CombinedBits({12}))};
  // With no filters, chains or scanners, this rule should consist of its fixed fields and two
  // lists that hold nothing but their terminators.
  db.rinit_rule = MakeFunctionRule("rinit", 0, 0x4200);
  return db;
}

// Reads a packed record of the loaded file by value.
template <typename Record>
Record At(uint64_t offset) {
  // The bytes are copied into a local because the file gives no promise that a record sits at an
  // address aligned for its type.
  Record r;
  std::memcpy(&r, PdAt(offset), sizeof r);
  return r;
}

uint64_t WordAt(uint64_t offset) { return DecodeFixed64(PdAt(offset)); }

// Reads up to the terminating NUL. Offset 0 stands for an absent link and would read the start of
// the header as text, so callers handle absent names before they call this.
std::string TextAt(uint64_t offset) { return reinterpret_cast<const char *>(PdAt(offset)); }

CombinedWords WordsAt(uint64_t offset, int32_t count) {
  CombinedWords w;
  for (int32_t i = 0; i < count; ++i) w.push_back(WordAt(offset + 8 * i));
  return w;
}

CombinedWords Padded(CombinedWords w, int32_t count) {
  // A description may give fewer words than the database uses, while the file stores the full
  // count. New elements are zero, so {5} with a count of 3 becomes {5, 0, 0}.
  w.resize(static_cast<size_t>(count));
  return w;
}

uint64_t ScannerLink(const CombinedImage &image, const std::optional<std::string> &name) {
  // An absent scanner is stored as offset 0. A name the image does not have makes at() throw,
  // which fails the test instead of comparing with a made-up offset.
  return name ? image.scanners.at(*name) : 0;
}

// Compares the function rule at offset with its description.
void ExpectRule(const CombinedFunctionRule &want, uint64_t offset, const CombinedImage &image,
                int32_t words) {
  // The fixed fields are compared first, then one cursor walks the two lists that follow the
  // record. Links to other records are followed, so their contents are compared and not just their
  // offsets.
  const pd_function_rule r = At<pd_function_rule>(offset);
  if (want.name) {
    EXPECT_EQ(TextAt(r.name), *want.name);
  } else {
    EXPECT_EQ(r.name, 0u);
  }
  EXPECT_EQ(r.letter, want.letter);
  EXPECT_EQ(r.function_flags, want.function_flags);
  EXPECT_EQ(r.flow_scanner, ScannerLink(image, want.flow_scanner));
  EXPECT_EQ(r.param_scanner, ScannerLink(image, want.param_scanner));
  EXPECT_EQ(r.script_scanner, ScannerLink(image, want.script_scanner));
  EXPECT_EQ(r.param0_scanner, ScannerLink(image, want.param0_scanner));
  EXPECT_EQ(r.param1_scanner, ScannerLink(image, want.param1_scanner));

  // The chain list starts right after the zero word that ends the filter list, so its position
  // depends on the number of filters. For the "eval" rule with two filters, the filters are at +0
  // and +8, the terminator at +16, the chains at +24, +32 and +40, and the last terminator at +48.
  uint64_t slot = offset + kPdFiltersOffset;
  for (const CombinedFilter &f : want.filters) {
    const uint64_t at = WordAt(slot);
    slot += 8;
    EXPECT_EQ(At<pd_filter>(at).target_bit, f.target_bit);
    EXPECT_EQ(WordsAt(at + kPdFilterMaskOffset, words), Padded(f.mask, words));
  }
  // This zero word must be stepped over even when there are no filters; otherwise the chain loop
  // would take the terminator for its first entry.
  EXPECT_EQ(WordAt(slot), 0u);
  slot += 8;
  for (const CombinedChain &c : want.chains) {
    const uint64_t at = WordAt(slot);
    slot += 8;
    const pd_chain chain = At<pd_chain>(at);
    EXPECT_EQ(chain.chain_id, c.chain_id);
    EXPECT_EQ(chain.chain_kind, c.chain_kind);
    EXPECT_EQ(chain.chain_level, c.chain_level);
    // A group of {0, 1} is still a present group with its own record, so presence is decided by
    // the optional and not by the values in it.
    if (c.group) {
      const pd_group g = At<pd_group>(chain.group);
      EXPECT_EQ(g.group_id, c.group->group_id);
      EXPECT_EQ(g.group_default, c.group->group_default);
    } else {
      EXPECT_EQ(chain.group, 0u);
    }
    if (c.chain_name) {
      EXPECT_EQ(TextAt(chain.chain_name), *c.chain_name);
    } else {
      EXPECT_EQ(chain.chain_name, 0u);
    }
    EXPECT_EQ(WordsAt(at + kPdChainMaskOffset, words), Padded(c.mask, words));
  }
  EXPECT_EQ(WordAt(slot), 0u);
}

class CombinedDbWriterTest : public ::testing::Test {
 protected:
  // The reset runs before as well as after each test, so that neither state left by earlier code
  // nor this test's own database reaches another test.
  void SetUp() override { ResetCombinedDbState(); }
  void TearDown() override { ResetCombinedDbState(); }

  // Writes and loads the image with the library's loader.
  void Load(const CombinedImage &image) {
    path_ = dir_.File("db.v2");
    image.Write(path_);
    // The second path names a file these tests do not create, so the database that gets loaded can
    // only come from the first path.
    zelt_pd_set_v2_database_paths(path_.c_str(), missing_.c_str());
    ASSERT_EQ(zelt_pd_database_init(), 1);
  }

  // Has to stay above missing_, whose initializer calls dir_.File(): members are initialized in
  // the order they are declared.
  testing::TempDir dir_;
  std::string path_;
  std::string missing_ = dir_.File("missing");
};

TEST_F(CombinedDbWriterTest, WritesEveryRecordAsDescribed) {
  const CombinedDatabase db = Sample();
  const CombinedImage image = BuildCombinedImage(db);
  Load(image);

  const pd_header h = At<pd_header>(0);
  EXPECT_EQ(h.magic, kPdMagic);
  // The explicit length is needed because the first byte is NUL, and a string built from the bare
  // literal would be empty. Comparing bytes also fixes their order in the file, which the integer
  // comparison above does not show.
  EXPECT_EQ(std::string(image.bytes.data(), 8), std::string("\x00\x36\x00\x36\x00\x36\x00\x36", 8));
  EXPECT_EQ(h.format, kPdFormat);
  EXPECT_EQ(h.db_sig, -42);
  EXPECT_EQ(h.state_words, 3);
  EXPECT_EQ(h.confirm_base, 150u);
  EXPECT_EQ(h.initial_state, image.initial_state);
  EXPECT_EQ(WordsAt(h.initial_state, 3), *db.initial_state);
  EXPECT_EQ(h.exclude_scanner, image.scanners.at("exclude"));
  EXPECT_EQ(h.domain_scanner, 0u);

  // Stops the test on a mismatch, because the loop below indexes image.function_rules by the size
  // of the description.
  ASSERT_EQ(image.function_rules.size(), db.function_rules.size());
  for (size_t i = 0; i < db.function_rules.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(WordAt(kPdFunctionRulesOffset + 8 * i), image.function_rules[i]);
    ExpectRule(db.function_rules[i], image.function_rules[i], image, 3);
  }
  // The rule list ends with a zero word; with the three rules of the sample it is 24 bytes after
  // the start of the list.
  EXPECT_EQ(WordAt(kPdFunctionRulesOffset + 8 * db.function_rules.size()), 0u);
  EXPECT_EQ(h.mode_rule, image.mode_rule);
  ExpectRule(*db.mode_rule, h.mode_rule, image, 3);
  EXPECT_EQ(h.rinit_rule, image.rinit_rule);
  ExpectRule(*db.rinit_rule, h.rinit_rule, image, 3);

  // Confirmation entries, with the compiled bytes pcre_compile makes.
  EXPECT_EQ(h.confirm_table, image.confirm_table);
  for (size_t i = 0; i < db.confirmations.size(); ++i) {
    SCOPED_TRACE(i);
    // Each table slot is 8 bytes and holds the offset of an entry, or 0 for an empty confirmation.
    // Slot i belongs to id confirm_base + i.
    const uint64_t at = WordAt(h.confirm_table + 8 * i);
    EXPECT_EQ(at, image.confirmations[i]);
    const std::optional<CombinedConfirmation> &c = db.confirmations[i];
    if (!c) {
      EXPECT_EQ(at, 0u);
      continue;
    }
    const pd_confirm_entry e = At<pd_confirm_entry>(at);
    EXPECT_EQ(e.bit, c->bit);
    // The extra link must be present exactly when a match limit is given: it is 0 for "abc" and
    // nonzero for "(a|aa)+$".
    EXPECT_EQ(e.extra != 0, c->match_limit.has_value());
    // Compiling again with the same options gives the expected bytes. The comparison length comes
    // from this fresh copy.
    const std::vector<unsigned char> code = CompilePcre(c->regex, c->options);
    EXPECT_EQ(std::memcmp(PdAt(at + kPdConfirmPatternOffset), code.data(), code.size()), 0);
  }

  // The scanner list names every scanner, in order.
  ASSERT_EQ(h.scanner_list, image.scanner_list);
  for (size_t i = 0; i < db.scanners.size(); ++i) {
    EXPECT_EQ(WordAt(h.scanner_list + 8 * i), image.scanners.at(db.scanners[i].name));
  }
  // The description has no scanner_list, so all four scanners are listed in the order of their
  // definition, and the zero word follows at +32.
  EXPECT_EQ(WordAt(h.scanner_list + 8 * db.scanners.size()), 0u);
}

// Hyperscan match callback that collects pattern ids in the vector passed as context. Returning 0
// lets the scan go on; any other value would end it early, and hs_scan would no longer return
// HS_SUCCESS.
int Record(unsigned id, unsigned long long, unsigned long long, unsigned, void *context) {
  static_cast<std::vector<unsigned> *>(context)->push_back(id);
  return 0;
}

TEST_F(CombinedDbWriterTest, ScannersAreGenericAlignedAndRunInPlace) {
  const CombinedImage image = BuildCombinedImage(Sample());
  Load(image);
  ASSERT_NE(CombinedDb().pd_scratch, nullptr);
  struct Probe {
    const char *scanner;
    std::string text;
    std::vector<unsigned> ids;
  };
  // The probes show that pattern flags survive the writing: "BASE64" matches only through
  // HS_FLAG_CASELESS, and "a+" is reported once for "aaa" because of HS_FLAG_SINGLEMATCH. The last
  // two differ only in whether the path is at the start, which the ^ requires.
  const Probe probes[] = {{"flow", "eval(BASE64_decode(x))", {5, 150}},
                          {"params", "/etc/aaa", {66, 152}},
                          {"script", "/var/www/index.php", {129}},
                          {"exclude", "/usr/share/x", {0}},
                          {"exclude", "/var/usr/share/x", {}}};
  for (const Probe &p : probes) {
    SCOPED_TRACE(p.scanner);
    const uint64_t offset = image.scanners.at(p.scanner);
    EXPECT_EQ(offset % 64, 0u);
    const auto *db = reinterpret_cast<const hs_database_t *>(PdAt(offset));
    const uint32_t bytecode = DecodeFixed32(PdAt(offset + kHsImageBytecodeOffset));
    // An aligned file offset is not enough: the bytecode has its own offset inside the scanner
    // image, and here its real address in memory is checked.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(PdAt(offset + bytecode)) % 64, 0u);
    size_t size = 0;
    ASSERT_EQ(hs_database_size(db, &size), HS_SUCCESS);
    EXPECT_EQ(size, image.scanner_sizes.at(p.scanner));
    char *info = nullptr;
    ASSERT_EQ(hs_database_info(db, &info), HS_SUCCESS);
    // Nothing stands between "Features:" and "Mode:", which means the scanner was compiled without
    // special CPU features such as AVX2. One built for the local processor would list them there
    // and could be refused on another machine.
    EXPECT_NE(std::string(info).find("Features:  Mode: BLOCK"), std::string::npos) << info;
    // Hyperscan allocates the info string and leaves it to the caller to free.
    std::free(info);
    std::vector<unsigned> ids;
    EXPECT_EQ(hs_scan(db, p.text.data(), static_cast<unsigned>(p.text.size()), 0,
                      CombinedDb().pd_scratch, Record, &ids),
              HS_SUCCESS);
    EXPECT_EQ(ids, p.ids);
  }
}

TEST_F(CombinedDbWriterTest, ConfirmationsMatchInPlaceWithTheirOptionsAndLimits) {
  const CombinedImage image = BuildCombinedImage(Sample());
  Load(image);
  struct Case {
    uint32_t id;
    const char *subject;
    int result;
  };
  // A positive pcre_exec result is the highest matched group plus one, so a match of "abc", which
  // has no groups, gives 1. "xabc" contains the text but fails because PCRE_ANCHORED allows a
  // match only at the start.
  const Case cases[] = {{150, "ABC", 1},
                        {150, "xabc", PCRE_ERROR_NOMATCH},
                        // match_limit 1 stops the backtracking search at once.
                        {152, "aaaaaaaaab", PCRE_ERROR_MATCHLIMIT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.subject);
    const pd_confirm_entry *entry = nullptr;
    const pcre *code = nullptr;
    const pcre_extra *extra = nullptr;
    ASSERT_TRUE(PdFindConfirmation(c.id, &entry, &code, &extra));
    int ovector[30];
    // PCRE_NO_START_OPTIMIZE keeps PCRE from settling a subject by a quick pre-check, which could
    // return "no match" before the match limit is ever reached.
    EXPECT_EQ(pcre_exec(code, extra, c.subject, static_cast<int>(std::strlen(c.subject)), 0,
                        PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30),
              c.result);
  }
  const pd_confirm_entry *entry = nullptr;
  const pcre *code = nullptr;
  const pcre_extra *extra = nullptr;
  ASSERT_TRUE(PdFindConfirmation(152, &entry, &code, &extra));
  pcre_extra copy;
  std::memcpy(&copy, extra, sizeof copy);
  // The comparison is exact: a further flag, such as the one for study data, would make PCRE use a
  // field that this test does not expect to be filled.
  EXPECT_EQ(copy.flags, static_cast<unsigned long>(PCRE_EXTRA_MATCH_LIMIT |
                                                   PCRE_EXTRA_MATCH_LIMIT_RECURSION));
  EXPECT_EQ(copy.match_limit, 1u);
  EXPECT_EQ(copy.match_limit_recursion, 7u);
  // The same pattern without a limit matches.
  int ovector[30];
  // Without the extra block PCRE's default limits apply, so the limit error above comes from the
  // stored limits and not from the pattern. The result is 2 because group 1 matched too.
  EXPECT_EQ(pcre_exec(code, nullptr, "aaaa", 4, 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE,
                      ovector, 30),
            2);
}

// An empty list and no list are different things in the file: the empty one has a nonzero offset
// and consists of its terminator, while "none" leaves the header link at 0. Nothing is loaded
// here; the offsets are read from the image bytes.
TEST_F(CombinedDbWriterTest, ScannerListForms) {
  struct Case {
    const char *what;
    std::function<void(CombinedDatabase &)> set;
    bool none;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"absent: every scanner", [](CombinedDatabase &) {}, false,
       {"flow", "params", "script", "exclude"}},
      {"explicit order",
       [](CombinedDatabase &d) {
         d.scanner_list = std::vector<std::string>{"exclude", "flow", "params", "script"};
       },
       false,
       {"exclude", "flow", "params", "script"}},
      {"empty", [](CombinedDatabase &d) { d.scanner_list = std::vector<std::string>{}; }, false,
       {}},
      {"none", [](CombinedDatabase &d) { d.scanner_list_none = true; }, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CombinedDatabase db = Sample();
    c.set(db);
    const CombinedImage image = BuildCombinedImage(db);
    const uint64_t list = DecodeFixed64(image.bytes.data() + offsetof(pd_header, scanner_list));
    EXPECT_EQ(list, image.scanner_list);
    if (c.none) {
      EXPECT_EQ(list, 0u);
      continue;
    }
    ASSERT_NE(list, 0u);
    // Runs one step past the last name to check the terminator as well, so the "empty" case still
    // makes one comparison.
    for (size_t i = 0; i <= c.names.size(); ++i) {
      const uint64_t want = i < c.names.size() ? image.scanners.at(c.names[i]) : 0;
      EXPECT_EQ(DecodeFixed64(image.bytes.data() + list + 8 * i), want);
    }
  }
}

// The text uses the alternative spellings on purpose. Flags may be a list or a number ([4, 8, 16]
// is 0x1C, 2049 is 0x801), letters a character or a number, masks bit numbers or words, and flag
// names may drop their HS_FLAG_ prefix. Members that are left out must equal the defaults:
// {"group_id": 3} gives group_default 0, and "rinit_rule" gets letter 0.
TEST(CombinedDescriptionTest, JsonDescribesTheSameDatabase) {
  const CombinedDatabase parsed = ParseCombinedDescription(R"({
    "db_sig": -42, "state_words": 3, "confirm_base": 150,
    "initial_state": [2, 0, 1],
    "confirmations": [
      {"bit": 130, "regex": "abc", "options": ["CASELESS"]},
      null,
      {"bit": 131, "regex": "(a|aa)+$", "match_limit": 1, "match_limit_recursion": 7}
    ],
    "scanners": [
      {"name": "flow", "patterns": [{"expression": "eval", "id": 5},
                                    {"expression": "base64_decode", "id": 150,
                                     "flags": ["HS_FLAG_CASELESS"]}]},
      {"name": "params", "patterns": [{"expression": "/etc/", "id": 66},
                                      {"expression": "a+", "id": 152, "flags": ["SINGLEMATCH"]}]},
      {"name": "script", "patterns": [{"expression": "\\.php$", "id": 129}]},
      {"name": "exclude", "patterns": [{"expression": "^/usr/share/", "id": 0, "flags": 0}]}
    ],
    "exclude_scanner": "exclude", "domain_scanner": null,
    "function_rules": [
      {"name": "eval", "letter": "e", "function_flags": [4, 8, 16],
       "flow_scanner": "flow", "param_scanner": "params", "script_scanner": "script",
       "filters": [{"target_bit": 66, "mask": {"bits": [5, 129]}},
                   {"target_bit": 5, "mask": [1, 2, 3]}],
       "chains": [
         {"chain_id": 11, "chain_kind": 1, "chain_level": -11,
          "group": {"group_id": 3}, "chain_name": "first", "mask": {"bits": [5]}},
         {"chain_id": 80001, "chain_kind": 1, "chain_level": -80001, "group": null, "mask": []},
         {"chain_id": 12, "chain_kind": 2, "chain_level": -12,
          "group": {"group_id": 0, "group_default": 1}, "chain_name": null,
          "mask": {"bits": [2, 66, 130]}}]},
      {"name": null, "letter": 233, "function_flags": 2049,
       "param0_scanner": "params", "param1_scanner": "params"},
      {"name": "mail", "letter": 109, "function_flags": 2048}
    ],
    "mode_rule": {"name": "fopen", "letter": "f", "function_flags": 4096,
                  "chains": [{"chain_id": 14, "chain_kind": 4, "chain_level": -14,
                              "group": {"group_default": 1}, "chain_name": "mode",
                              "mask": {"bits": [12]}}]},
    "rinit_rule": {"name": "rinit", "function_flags": 16896}
  })");
  EXPECT_EQ(parsed, Sample());

  // An explicit null sets scanner_list_none, unlike a missing member, which leaves the default of
  // listing every scanner.
  const CombinedDatabase none_list = ParseCombinedDescription(R"({"scanner_list": null})");
  EXPECT_TRUE(none_list.scanner_list_none);
  // Parsing keeps the order of the names and does not check that such scanners exist;
  // BuildCombinedImage does that. Other magic and format values are kept as well, so a description
  // can ask for an image that the load refuses.
  const CombinedDatabase named_list =
      ParseCombinedDescription(R"({"scanner_list": ["b", "a"], "magic": 1, "format": 2})");
  EXPECT_EQ(named_list.scanner_list, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(named_list.magic, 1u);
  EXPECT_EQ(named_list.format, 2u);
}

TEST(CombinedDescriptionTest, JsonErrorsNameWhatFailed) {
  struct Case {
    const char *json;
    const char *message;
  };
  // Most messages start with the path of the faulty member, with array positions counted from 0.
  // "PCRE_NOPE" is reported as "NOPE" because the prefix is removed before the name is looked up.
  const Case cases[] = {
      {"{", "combined description"},
      {R"({"colour": 1})", "/colour: unknown member"},
      {R"({"function_rules": [{"nam": "x"}]})", "/function_rules/0/nam: unknown member"},
      {R"({"function_rules": [{"letter": "ab"}]})", "one character expected"},
      {R"({"function_rules": [{"letter": 256}]})", "/function_rules/0/letter: out of range"},
      {R"({"state_words": "2"})", "/state_words: integer expected"},
      {R"({"scanners": [{"name": "s", "patterns": [{"expression": "a", "flags": ["LOUD"]}]}]})",
       "unknown flag \"LOUD\""},
      {R"({"confirmations": [{"options": ["PCRE_NOPE"]}]})", "unknown flag \"NOPE\""},
      {R"({"initial_state": {"words": [1]}})", "/initial_state/words: unknown member"},
      {R"({"function_rules": [{"chains": [{"mask": "all"}]}]})", "/function_rules/0/chains/0/mask: array expected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    try {
      ParseCombinedDescription(c.json);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
      // Only a part of the message is required, so the text around it may change. ADD_FAILURE does
      // not throw, so the remaining cases still run after one fails.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Each case breaks one thing in a fresh sample, so the expected message can come only from that
// change. With three state words the valid bits are 0 to 191: bit 192 is the first to need a
// fourth word, and bit 200 falls in that word too (200 / 64 = 3).
TEST(CombinedBuildTest, ErrorsNameWhatFailed) {
  struct Case {
    const char *what;
    std::function<void(CombinedDatabase &)> change;
    const char *message;
  };
  const Case cases[] = {
      {"unknown scanner",
       [](CombinedDatabase &d) { d.function_rules[0].flow_scanner = "nope"; },
       "/function_rules/0/flow_scanner: unknown scanner \"nope\""},
      {"unknown listed scanner",
       [](CombinedDatabase &d) { d.scanner_list = std::vector<std::string>{"x"}; },
       "/scanner_list/0: unknown scanner \"x\""},
      {"scanner twice", [](CombinedDatabase &d) { d.scanners.push_back(d.scanners[0]); },
       "/name: scanner \"flow\" defined twice"},
      {"mask too long",
       [](CombinedDatabase &d) { d.function_rules[0].chains[0].mask = CombinedBits({200}); },
       "/function_rules/0/chains/0/mask: needs 4 words of 64 bits (bits 0 to 255), more than "
       "\"state_words\" (3): raise \"state_words\" to 4"},
      {"filter mask too long",
       [](CombinedDatabase &d) { d.function_rules[0].filters[0].mask = CombinedBits({192}); },
       "/function_rules/0/filters/0/mask: needs 4 words"},
      {"initial state too long",
       [](CombinedDatabase &d) { d.initial_state = CombinedWords{1, 2, 3, 4}; },
       "/initial_state: needs 4 words of 64 bits (bits 0 to 255), more than \"state_words\" "
       "(3): raise \"state_words\" to 4"},
      {"bad regex", [](CombinedDatabase &d) { d.confirmations[0]->regex = "a("; },
       "/confirmations/0/regex: regex \"a(\" does not compile: missing ) at offset 2"},
      {"bad expression",
       [](CombinedDatabase &d) { d.scanners[1].patterns[0].expression = "a{2,1}"; },
       "/scanners/1/patterns/0: Hyperscan refuses expression 0 (\"a{2,1}\"): "},
      {"scanner without patterns", [](CombinedDatabase &d) { d.scanners[2].patterns.clear(); },
       "/scanners/2/patterns: no patterns"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CombinedDatabase db = Sample();
    c.change(db);
    try {
      BuildCombinedImage(db);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A copy of one scanner image at a 64-byte aligned address, as the library sees it in a file.
hs_error_t AllocateFor(const CombinedImage &image, const std::string &name) {
  // The result of hs_alloc_scratch serves as the test of whether Hyperscan still accepts the
  // scanner image.
  const uint64_t size = image.scanner_sizes.at(name);
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 1000
  // bytes become 1024. Its memory is released with free, hence the deleter.
  std::unique_ptr<char, decltype(&std::free)> copy(
      static_cast<char *>(std::aligned_alloc(64, (size + 63) / 64 * 64)), &std::free);
  std::memcpy(copy.get(), image.bytes.data() + image.scanners.at(name), size);
  hs_scratch_t *scratch = nullptr;
  const hs_error_t result =
      hs_alloc_scratch(reinterpret_cast<const hs_database_t *>(copy.get()), &scratch);
  if (scratch != nullptr) hs_free_scratch(scratch);
  return result;
}

TEST(CombinedImageTest, DamageHelpers) {
  CombinedImage image = BuildCombinedImage(Sample());
  const uint64_t size = image.bytes.size();
  // Checked before the damage, so that the failure after it can be put down to CorruptScanner.
  // "flow" is checked afterwards to show that the damage stays within the named scanner.
  EXPECT_EQ(AllocateFor(image, "params"), HS_SUCCESS);
  image.CorruptScanner("params");
  EXPECT_NE(AllocateFor(image, "params"), HS_SUCCESS);
  EXPECT_EQ(AllocateFor(image, "flow"), HS_SUCCESS);
  EXPECT_THROW(image.CorruptScanner("nope"), std::runtime_error);

  // The last place where 8 bytes fit. One byte further, at size - 7, the write would end past the
  // image and must throw; for 4 bytes the same holds at size - 3.
  image.Put64(size - 8, 0x1122334455667788ull);
  EXPECT_EQ(DecodeFixed64(image.bytes.data() + size - 8), 0x1122334455667788ull);
  image.Put32(16, 0xAABBCCDD);
  EXPECT_EQ(DecodeFixed32(image.bytes.data() + 16), 0xAABBCCDDu);
  EXPECT_THROW(image.Put64(size - 7, 0), std::runtime_error);
  EXPECT_THROW(image.Put32(size - 3, 0), std::runtime_error);
  EXPECT_THROW(image.Truncate(size + 1), std::runtime_error);
  // Has to come after the other checks, since the remaining 20 bytes no longer hold any scanner
  // and size no longer describes the image.
  image.Truncate(20);
  EXPECT_EQ(image.bytes.size(), 20u);

  testing::TempDir dir;
  const std::string path = dir.File("a/b/.rules.v2");
  // The image is cut short at this point, and Write must still store exactly these bytes: damaged
  // images have to reach the disk unchanged.
  image.Write(path);
  EXPECT_EQ(ReadFile(path), image.bytes);
}

}  // namespace
}  // namespace zelt::rules
