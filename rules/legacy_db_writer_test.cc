/*
 * Writes rules databases, described in C++ or in JSON, to files and compares what is read back
 * with the description it came from. The model builders supply the expected data, and ArenaChecker
 * walks a loaded arena beside that same model, testing pointers against the arena's bounds on the
 * way. Plain dumps are restored in the test process; mapped twins are loaded in a child process
 * that rebuilds the models itself, since only a directory name passes between the two. The parent
 * must therefore finish writing before it starts the child, which answers with its exit status and
 * a marker file. The JSON tests compare parsed descriptions with hand-built ones and check the
 * text of refusals.
 */
#include "rules/legacy_db_writer.h"

#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/compiled_pcre.h"
#include "rules/rule_source.h"
#include "testing/quiet_twins.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/storage.h"
#include "zelt/whitelist.h"

namespace zelt::rules {
namespace {

// ---------------------------------------------------------------------------------------------
// Models
// ---------------------------------------------------------------------------------------------

LegacyPattern Re(const std::string &regex, int options = 0, bool study = false) {
  // Leaves count at its default, so the number expected in the arena is the one StoredCount()
  // gives. Counted below sets the number by hand instead.
  LegacyPattern p;
  p.regex = regex;
  p.options = options;
  p.study = study;
  return p;
}

// A slot whose pattern_count is `count`, with no code.
LegacyPattern Counted(int32_t count, std::optional<std::string> regex = std::nullopt) {
  // When a regex is passed too, the checker still expects compiled code beside the explicit count:
  // Counted(0, "unused") describes a slot that has code and a pattern_count of 0.
  LegacyPattern p;
  p.regex = std::move(regex);
  p.count = count;
  return p;
}

// Entries of an fp_table are whole rules, so the checker compares all their fields. Those not set
// here must come back with the values of a default LegacyRule.
LegacyRule FpEntry(const char *value_class, const LegacyPattern &pattern) {
  LegacyRule r;
  r.value_class = value_class;
  r.flow_pattern = pattern;
  return r;
}

// A rule with every field set to a value of its own.
LegacyRule FullRule() {
  LegacyRule r;
  // The id is 4294977297, that is 2^32 + 10001. Storing or comparing it in 32 bits would leave
  // 10001, and both the rule check and the group member search would fail.
  r.rule_id = 0x100002711ull;  // high bits set above the chain id 10001
  r.rule_info = "eval after download";
  r.value_class = "Bparam";
  r.flow_pattern = Re("e\\|(?:kl\\|)+", PCRE_ANCHORED, true);
  r.flow_mark = 1;
  r.match1 = {MATCH_KIND_PREFIX, "http://", std::nullopt, std::nullopt};
  r.match2 = {MATCH_KIND_PATTERN, std::nullopt, std::nullopt, Re("\\.php$", PCRE_CASELESS, true)};
  r.match3 = {MATCH_KIND_PATTERN, "unused", 2, Counted(0)};
  r.param_suffix = ".so";
  r.script_match_kind = SCRIPT_MATCH_PATTERN;
  r.script_suffix = "/upload.php";
  // Deliberately not the length of the text, which is 11, so that a writer that recomputed the
  // length would be caught. prefix_len below does the same with 3 for the 5 characters of "e|kl|".
  r.script_suffix_len = 7;
  r.script_pattern = Re("^/tmp/");
  r.mail_check = 1;
  r.rule_level = 3;
  r.func_filter = std::vector<std::string>{"mail", "system", "proc_open"};
  r.use_func_filter = 1;
  r.rule_kind = 4;
  r.rule_type = 2;
  r.use_param_set = 1;
  // Sets store their texts reversed, so ".php" becomes "php." and "php" stays as it is. One is
  // then a prefix of the other, which tests ordering and lookup of texts that differ only in
  // length.
  r.param_set = {".phtml", ".php", "php", "/etc/passwd"};
  // "index.php" has no entries, so its slot must hold a NULL list. It is also the tail of
  // "/wp-admin/index.php", which makes the two reversed keys share a prefix.
  r.fp_table.keys = {
      {"/wp-admin/index.php", {FpEntry("A", Re("x+")), FpEntry("Bq", Re("[0-9]{3}", 0, true))}},
      {"***", {FpEntry("C", Re("^ok$"))}},
      {"index.php", {}},
  };
  r.rule_flags = 5;
  r.first_char = 'e';
  r.prefix = "e|kl|";
  r.prefix_len = 3;
  r.match_mode = 2;
  return r;
}

// Enough names to make a map grow several times.
std::vector<std::string> ManyNames(const char *prefix, int n) {
  // The number keeps the names distinct, as the writer refuses duplicate keys. A call with n = 40
  // ends its names in 0 to 39.
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.push_back(prefix + std::to_string(i));
  return names;
}

// Builds the same data on each call. The child process depends on that: it calls this function
// again to know what the parent wrote.
LegacyDatabase FullDatabase() {
  LegacyDatabase db;
  db.param_patterns = {
      {Re("(?:base64_decode|gzinflate)\\(", PCRE_CASELESS, true), 1},
      {Re("^[a-z]+://"), 0},
      {Counted(0, "unused"), 0},
  };
  db.func_dict = {
      {"eval", {'e', '+', FUNC_CHECK_PATTERNS | FUNC_CHECK_DOMAINS}},
      {"file_get_contents", {'f', ' ', FUNC_CHECK_DOMAINS}},
      {"system", {'s', '*', 0}},
  };
  db.domain_map = {"evil.example", "bad.example.org"};
  LegacyRule plain;  // every field zero or NULL
  plain.rule_id = 80001;
  LegacyRule filtered;
  filtered.rule_id = 120001;
  filtered.rule_info = "empty filter";
  filtered.func_filter = std::vector<std::string>{};  // a map without a table
  filtered.flow_pattern = Counted(0);
  filtered.match1 = {MATCH_KIND_PREFIX, "abc", 1, std::nullopt};
  db.rules = {FullRule(), plain, filtered};
  // Members must be ids of db.rules, or the writer refuses the database. Group 7 names the third
  // rule before the first, so member order has to come from the group and not from the rule list.
  db.groups = {
      {7, "downloads", 0, {120001, 0x100002711ull}},
      {9, "always", 1, {}},
      {11, std::nullopt, 0, {80001}},
  };
  db.letter_map = {{"e", "eval"}, {"f", "file_get_contents"}, {"s", "system"}};
  db.func_dict_extra = ManyNames("extra_function_", 40);
  db.fp_table.keys = {
      {"***", {FpEntry("A", Re("^$")), FpEntry("B", Re("[a-z]+", 0, true))}},
      {"/index.php", {FpEntry("Cz", Re("^id=[0-9]+$"))}},
  };
  // Negative and too large for 32 bits, so a lost sign or a narrowed field changes the value.
  db.db_sig = -1234567890123LL;
  db.target_set = {"/etc/passwd", "/etc/shadow", ".htaccess", "passwd"};
  return db;
}

LegacyDatabase EmptyDatabase() {
  LegacyDatabase db;
  // A nonzero value gives the check of an otherwise empty root something that a zero-filled record
  // would not satisfy.
  db.db_sig = 42;
  return db;
}

std::vector<LegacyScript> Scripts() {
  // The entries cover the cases the writer tells apart. An empty rule list still gets a file,
  // whose root is NULL; a missing list gets no file; a missing base name is accepted as long as
  // there are no rules.
  LegacyRule own = FullRule();
  own.rule_id = 5001;
  LegacyRule second;
  second.rule_id = 5002;
  second.prefix = "ev|";
  second.match_mode = MATCH_MODE_PREFIX;
  LegacyRule star;
  star.rule_id = 6001;
  star.first_char = 'x';
  star.match_mode = 3;
  return {
      {"/var/www/a.php", "a", std::vector<LegacyRule>{own, second}},
      {"*", "all", std::vector<LegacyRule>{star}},
      {"/var/www/nothing.php", "nothing", std::vector<LegacyRule>{}},
      {"/var/www/missing.php", "missing", std::nullopt},
      {"/var/www/nobase.php", std::nullopt, std::nullopt},
  };
}

LegacyDescription FullDescription() { return {FullDatabase(), Scripts(), {}}; }

// ---------------------------------------------------------------------------------------------
// Reading back
// ---------------------------------------------------------------------------------------------

// Fields of packed records are read by value.
template <typename T>
T V(T v) {
  // The gtest macros take their arguments by reference, and a reference cannot be bound to a field
  // of a packed struct. Passing the field by value first makes an ordinary copy.
  return v;
}

// Every check of the records found in one restored or mapped arena.
class ArenaChecker {
 public:
  // Borrows the arena, so the object that loaded it must outlive the checker.
  explicit ArenaChecker(void *arena)
      : lo_(static_cast<const unsigned char *>(arena)), hi_(lo_ + brp_get_region_size(arena)) {}

  // The whole range of n bytes must fit; it may end exactly at hi_. With the default n, only the
  // first byte is tested, so hi_ - 1 passes and hi_ itself does not. NULL fails because it lies
  // below lo_.
  bool Inside(const void *p, size_t n = 1) const {
    const auto *q = static_cast<const unsigned char *>(p);
    return q >= lo_ && q + n <= hi_;
  }

  void Text(const char *stored, const std::optional<std::string> &want) {
    // An absent text and an empty one are different records: nullopt requires a NULL pointer,
    // while "" requires a pointer to a single zero byte inside the arena.
    if (!want) {
      EXPECT_EQ(stored, nullptr);
      return;
    }
    // A failed ASSERT leaves just this function. It protects the reads that follow here, but the
    // caller goes on with its next check.
    ASSERT_NE(stored, nullptr);
    ASSERT_TRUE(Inside(stored, want->size() + 1));
    EXPECT_EQ(std::string(stored), *want);
  }

  void Pattern(void *code, void *extra, int32_t count, const LegacyPattern &want);
  void PatternSlot(const pattern_slot &slot, const LegacyPattern &want) {
    Pattern(V(slot.code), V(slot.extra), V(slot.pattern_count), want);
  }
  void MatchSlot(const match_slot &slot, const LegacyMatchSlot &want);
  // `values` gives the value bytes each key must hold (all `width` bytes compared).
  void Map(typed_map *map, const std::vector<std::pair<std::string, std::string>> &want);
  void KeyMap(typed_map *map, const std::vector<std::string> &keys);
  void Set(const rev_ordered_set &set, const std::vector<std::string> &want);
  void FpTable(const fp_table &table, const LegacyFpTable &want);
  void Rule(const chain_rule *rule, const LegacyRule &want);
  void RuleList(const chain_rule *first, const std::vector<LegacyRule> &want);
  void Database(db_root *root, const LegacyDatabase &want);

 private:
  // The order of these two members matters: the constructor computes hi_ from lo_, and members are
  // initialised in the order of their declaration.
  const unsigned char *lo_;
  const unsigned char *hi_;
};

// The stored code answers like a fresh compilation of the same regex, in place.
void ExpectSameMatches(const pcre *stored, const pcre_extra *stored_extra, const pcre *fresh,
                       const std::string &regex) {
  // The probes are picked to tell the test's regexes and their options apart. "x.PHP" matches
  // "\\.php$" only while PCRE_CASELESS is in force, "id=42" suits "^id=[0-9]+$", and "e|kl|kl|"
  // exercises the repeated group of FullRule's flow_pattern.
  const std::string probes[] = {"",
                                regex,
                                "e|kl|kl|",
                                "x.PHP",
                                "/tmp/a",
                                "123",
                                "ok",
                                "id=42",
                                "http://evil.example",
                                "BASE64_DECODE(",
                                "abc"};
  for (const std::string &s : probes) {
    // pcre_exec wants a vector whose size is a multiple of three; 30 has room for the whole match
    // and nine groups. The offsets are not compared, just the return codes.
    int a[30];
    int b[30];
    const int got =
        pcre_exec(stored, stored_extra, s.data(), static_cast<int>(s.size()), 0, 0, a, 30);
    // The fresh code runs without study data. Studying may speed up a match but must not change
    // its outcome, so the two results still have to agree.
    const int expected =
        pcre_exec(fresh, nullptr, s.data(), static_cast<int>(s.size()), 0, 0, b, 30);
    EXPECT_EQ(got, expected) << "subject \"" << s << "\"";
  }
}

// Compiles the wanted regex again and holds the stored slot against it: first count, size, bytes
// and options, then the study data, and last the answers of both to the same subjects.
void ArenaChecker::Pattern(void *code, void *extra, int32_t count, const LegacyPattern &want) {
  SCOPED_TRACE(want.regex.value_or("(no regex)"));
  EXPECT_EQ(count, want.StoredCount());
  if (!want.regex) {
    EXPECT_EQ(code, nullptr);
    EXPECT_EQ(extra, nullptr);
    return;
  }
  ASSERT_NE(code, nullptr);
  const CompiledPcre fresh = CompileAndStudyPcre(*want.regex, want.options);
  const size_t fresh_size = fresh.code.size();
  // The bounds are asserted first, because pcre_fullinfo and memcmp below read through this
  // pointer.
  ASSERT_TRUE(Inside(code, fresh_size));
  size_t size = 0;
  ASSERT_EQ(pcre_fullinfo(static_cast<pcre *>(code), nullptr, PCRE_INFO_SIZE, &size), 0);
  EXPECT_EQ(size, fresh_size);
  // The test's regexes have no named groups, so a fresh compilation gives the same bytes.
  EXPECT_EQ(std::memcmp(code, fresh.code.data(), fresh_size), 0);
  unsigned long options = 0;
  pcre_fullinfo(static_cast<pcre *>(code), nullptr, PCRE_INFO_OPTIONS, &options);
  // Compares just the bits that were asked for, since PCRE can add some of its own: "^/tmp/"
  // compiled without options is reported with PCRE_ANCHORED set.
  EXPECT_EQ(options & static_cast<unsigned long>(want.options),
            static_cast<unsigned long>(want.options));

  if (!want.study) {
    EXPECT_EQ(extra, nullptr);
  } else {
    ASSERT_NE(extra, nullptr);
    ASSERT_TRUE(Inside(extra, sizeof(pcre_extra)));
    const auto *x = static_cast<const unsigned char *>(extra);
    // The flags tell pcre_exec which fields of the block to use. Exact equality rules out a stray
    // bit that would make it read a match limit or callout data that nobody stored.
    EXPECT_EQ(DecodeFixed64(x + offsetof(pcre_extra, flags)), uint64_t{PCRE_EXTRA_STUDY_DATA});
    const void *study = DecodePointer<const void>(x + offsetof(pcre_extra, study_data));
    // pcre_study may find nothing useful and return no data. A model may therefore ask for study
    // only with a regex that yields some, or this assertion fails.
    ASSERT_TRUE(fresh.study.has_value());
    const size_t study_size = fresh.study->size();
    ASSERT_TRUE(Inside(study, study_size));
    EXPECT_EQ(std::memcmp(study, fresh.study->data(), study_size), 0);
    // Starts right after the 8-byte study_data pointer and runs to the end of the block, so the
    // remaining fields must be stored as zero.
    for (size_t off = offsetof(pcre_extra, study_data) + 8; off < sizeof(pcre_extra); off++) {
      EXPECT_EQ(x[off], 0) << "pcre_extra byte " << off;
    }
  }
  ExpectSameMatches(static_cast<pcre *>(code), static_cast<pcre_extra *>(extra),
                    reinterpret_cast<const pcre *>(fresh.code.data()), *want.regex);
}

void ArenaChecker::MatchSlot(const match_slot &slot, const LegacyMatchSlot &want) {
  EXPECT_EQ(V(slot.match_kind), want.match_kind);
  Text(V(slot.text), want.text);
  EXPECT_EQ(V(slot.text_len),
            want.text_len.value_or(want.text ? static_cast<int32_t>(want.text->size()) : 0));
  // A missing pattern is checked as a default LegacyPattern, which has no regex, so code and extra
  // must both be NULL.
  PatternSlot(slot.pattern, want.pattern.value_or(LegacyPattern{}));
  EXPECT_EQ(V(slot.reserved_48), 0u);
}

void ArenaChecker::Map(typed_map *map,
                       const std::vector<std::pair<std::string, std::string>> &want) {
  // The count is compared with want.size(), so `want` must not repeat a key. The writer refuses
  // duplicates, which keeps this true for databases it has written.
  EXPECT_EQ(V(map->head.entry_count), want.size());
  if (want.empty()) {
    // An empty map owns no table at all. Some models rely on this case, such as the rule with an
    // empty func_filter.
    EXPECT_EQ(V(map->head.buckets), nullptr);
    EXPECT_EQ(V(map->head.bucket_count), 0u);
  } else {
    ASSERT_TRUE(Inside(V(map->head.buckets), V(map->head.bucket_count) * sizeof(map_bucket)));
  }
  // By lookup; a typed lookup writes lookup_result into the stored map.
  for (const auto &[key, value] : want) {
    SCOPED_TRACE(key);
    void *found = typed_map_get(map, key.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(V(map->lookup_result), found);
    ASSERT_TRUE(Inside(found, value.size()));
    // Compares by size and not as a C string, so the zero bytes that pad a value count as well.
    EXPECT_EQ(std::string(static_cast<const char *>(found), value.size()), value);
  }
  // A miss has to reset lookup_result to NULL and not leave the previous hit there. No model may
  // use this text as a key.
  EXPECT_EQ(typed_map_get(map, "no such key"), nullptr);
  EXPECT_EQ(V(map->lookup_result), nullptr);
  // By walk: every key once, each with the value a lookup finds.
  std::multiset<std::string> walked;
  map_cursor cursor = map_iter_();
  while (const char *key = map_next_(&map->head, &cursor)) {
    ASSERT_TRUE(Inside(key));
    walked.insert(key);
    // Compares addresses, not contents: the walk and the lookup must arrive at the same value
    // slot.
    EXPECT_EQ(map_value_(&cursor), map_get_(&map->head, key)) << key;
  }
  std::multiset<std::string> keys;
  for (const auto &kv : want) keys.insert(kv.first);
  // Multisets keep repeats, so a key that the walk returns twice makes the two sides differ.
  EXPECT_EQ(walked, keys);
}

void ArenaChecker::KeyMap(typed_map *map, const std::vector<std::string> &keys) {
  // Maps that serve as plain sets of names still carry a value for each key, 8 zero bytes.
  // Spelling those out lets Map check them like the others.
  std::vector<std::pair<std::string, std::string>> want;
  for (const std::string &k : keys) want.emplace_back(k, std::string(8, '\0'));
  Map(map, want);
}

void ArenaChecker::Set(const rev_ordered_set &set, const std::vector<std::string> &want) {
  // Repeated texts count once: a description that lists "passwd" twice would still be expected to
  // give a rev_count of 1.
  const std::set<std::string> distinct(want.begin(), want.end());
  EXPECT_EQ(V(set.rev_count), distinct.size());
  // The set holds a pointer to its region. It must name the arena at its present address, so
  // loading has to adjust it along with the other pointers.
  EXPECT_EQ(V(set.rev_region), static_cast<const void *>(lo_)) << "the arena itself";
  for (const std::string &t : want) {
    EXPECT_GE(zelt_rev_ordered_find(&set, t.data(), static_cast<uint32_t>(t.size())), 0) << t;
  }
  // A miss is reported as -1, and index 0 is a valid hit, which is why the loop above tests for >=
  // 0. No model may contain the text "absent".
  EXPECT_EQ(zelt_rev_ordered_find(&set, "absent", 6), -1);
  // By walk over the item array: reversed texts, in order, inside the arena.
  if (V(set.rev_count) == 0) return;
  // Uses the capacity and not the count, because the spare items at the end of the array must lie
  // inside the arena too.
  ASSERT_TRUE(Inside(V(set.rev_items), V(set.rev_capacity) * sizeof(rev_ordered_item)));
  std::set<std::string> walked;
  std::string previous;
  for (uint32_t i = 0; i < V(set.rev_count); i++) {
    const char *stored = V(set.rev_items[i].text);
    ASSERT_TRUE(Inside(stored));
    const std::string reversed(stored);
    if (i > 0) {
      // The order is that of signed bytes, so a byte of 0x80 or above sorts before ASCII. The test
      // is strict, which also excludes equal neighbours. FullRule's fp keys, reversed, must stand
      // as "***", "php.xedni", "php.xedni/nimda-pw/".
      EXPECT_TRUE(std::lexicographical_compare(
          previous.begin(), previous.end(), reversed.begin(), reversed.end(), [](char a, char b) {
            return static_cast<signed char>(a) < static_cast<signed char>(b);
          }));
    }
    previous = reversed;
    walked.insert(std::string(reversed.rbegin(), reversed.rend()));
  }
  EXPECT_EQ(walked, distinct);
}

void ArenaChecker::FpTable(const fp_table &table, const LegacyFpTable &want) {
  EXPECT_EQ(V(table.entry_list_count), static_cast<int32_t>(want.keys.size()));
  EXPECT_EQ(V(table.reserved_36), 0u);
  // An empty table is not passed to Set, which would also require rev_region to be the arena. Here
  // a NULL item array, a zero count and NULL entry lists are enough.
  if (want.keys.empty()) {
    EXPECT_EQ(V(table.entry_lists), nullptr);
    EXPECT_EQ(V(table.keys.rev_items), nullptr);
    EXPECT_EQ(V(table.keys.rev_count), 0u);
    return;
  }
  std::vector<std::string> keys;
  for (const LegacyFpKey &k : want.keys) keys.push_back(k.key);
  Set(table.keys, keys);
  const fp_entry_slot *slots = V(table.entry_lists);
  ASSERT_TRUE(Inside(slots, want.keys.size() * sizeof(fp_entry_slot)));
  for (const LegacyFpKey &k : want.keys) {
    SCOPED_TRACE("fp key " + k.key);
    // The key set and entry_lists are parallel: the index found for a key selects its list. That
    // index need not be the key's position in the description, so each key is looked up.
    const int index =
        zelt_rev_ordered_find(&table.keys, k.key.data(), static_cast<uint32_t>(k.key.size()));
    ASSERT_GE(index, 0);
    // Entries are rules with tables of their own, so RuleList and Rule lead back to this method.
    // The recursion ends at entries whose fp_table has no keys.
    RuleList(V(slots[index].first), k.entries);
  }
}

void ArenaChecker::Rule(const chain_rule *c, const LegacyRule &r) {
  SCOPED_TRACE("rule " + std::to_string(r.rule_id));
  // Covers the fields of one record apart from c->next, which RuleList follows itself.
  ASSERT_TRUE(Inside(c, sizeof(chain_rule)));
  EXPECT_EQ(V(c->rule_id), r.rule_id);
  Text(V(c->rule_info), r.rule_info);
  Text(V(c->value_class), r.value_class);
  PatternSlot(c->flow_pattern, r.flow_pattern);
  EXPECT_EQ(V(c->flow_mark), r.flow_mark);
  {
    SCOPED_TRACE("match1");
    MatchSlot(c->match1, r.match1);
  }
  {
    SCOPED_TRACE("match2");
    MatchSlot(c->match2, r.match2);
  }
  {
    SCOPED_TRACE("match3");
    MatchSlot(c->match3, r.match3);
  }
  Text(V(c->param_suffix), r.param_suffix);
  // Same rule as for the match slots: an explicit length wins, then the size of the text, then 0.
  // FullRule gives none for ".so", so 3 is expected.
  EXPECT_EQ(V(c->param_suffix_len),
            r.param_suffix_len.value_or(r.param_suffix ? r.param_suffix->size() : 0));
  EXPECT_EQ(V(c->script_match_kind), r.script_match_kind);
  Text(V(c->script_suffix), r.script_suffix);
  EXPECT_EQ(V(c->script_suffix_len),
            r.script_suffix_len.value_or(r.script_suffix ? r.script_suffix->size() : 0));
  PatternSlot(c->script_pattern, r.script_pattern);
  EXPECT_EQ(V(c->mail_check), r.mail_check);
  EXPECT_EQ(V(c->rule_level), r.rule_level);
  // The filter has three states: absent is a NULL pointer, an empty list is a pointer to a map
  // without a table, and a filled list is a map with the names as keys.
  if (!r.func_filter) {
    EXPECT_EQ(V(c->func_filter), nullptr);
  } else {
    ASSERT_TRUE(Inside(V(c->func_filter), sizeof(typed_map)));
    SCOPED_TRACE("func_filter");
    KeyMap(V(c->func_filter), *r.func_filter);
  }
  EXPECT_EQ(V(c->use_func_filter), r.use_func_filter);
  EXPECT_EQ(V(c->rule_kind), r.rule_kind);
  EXPECT_EQ(V(c->rule_type), r.rule_type);
  EXPECT_EQ(V(c->use_param_set), r.use_param_set);
  // An empty param_set is asked just for NULL items and a zero count. The root's target_set
  // differs: it goes through Set even when empty, so its rev_region is always checked.
  if (r.param_set.empty()) {
    EXPECT_EQ(V(c->param_set.rev_items), nullptr);
    EXPECT_EQ(V(c->param_set.rev_count), 0u);
  } else {
    SCOPED_TRACE("param_set");
    Set(c->param_set, r.param_set);
  }
  FpTable(c->fp_table, r.fp_table);
  EXPECT_EQ(V(c->rule_flags), r.rule_flags);
  EXPECT_EQ(V(c->first_char), r.first_char);
  Text(V(c->prefix), r.prefix);
  EXPECT_EQ(V(c->prefix_len), r.prefix_len.value_or(r.prefix ? r.prefix->size() : 0));
  EXPECT_EQ(V(c->match_mode), r.match_mode);
  // These fields have no counterpart in LegacyRule. Checking them for zero keeps the writer from
  // leaving stray bytes in the file.
  for (uint64_t reserved : {V(c->reserved_56), V(c->reserved_312), V(c->reserved_328)}) {
    EXPECT_EQ(reserved, 0u);
  }
  for (uint32_t reserved : {V(c->reserved_68), V(c->reserved_260), V(c->reserved_460)}) {
    EXPECT_EQ(reserved, 0u);
  }
  for (uint8_t b : c->reserved_437) EXPECT_EQ(b, 0);
}

void ArenaChecker::RuleList(const chain_rule *first, const std::vector<LegacyRule> &want) {
  // Follows the stored links and the model side by side, so order matters as well as content. An
  // empty `want` accepts only NULL, which is how the rule file of a script with an empty list is
  // checked.
  const chain_rule *c = first;
  for (const LegacyRule &r : want) {
    ASSERT_NE(c, nullptr) << "list ends before rule " << r.rule_id;
    Rule(c, r);
    c = V(c->next);
  }
  EXPECT_EQ(c, nullptr) << "list longer than described";
}

bool AllZero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

void ArenaChecker::Database(db_root *root, const LegacyDatabase &want) {
  // Everything below is reached through the root, so it has to lie inside the arena in full before
  // its fields are read.
  ASSERT_TRUE(Inside(root, sizeof(db_root)));

  const param_pattern *p = V(root->param_patterns);
  for (const LegacyParamPattern &pp : want.param_patterns) {
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(Inside(p, sizeof(param_pattern)));
    Pattern(V(p->code), V(p->extra), V(p->pattern_count), pp.pattern);
    EXPECT_EQ(V(p->rce_mark), pp.rce_mark);
    // The OR of the three fields is zero only if each of them is zero.
    EXPECT_EQ(V(p->reserved_0) | V(p->reserved_16) | V(p->reserved_32), 0u);
    p = V(p->next);
  }
  EXPECT_EQ(p, nullptr);

  {
    SCOPED_TRACE("func_dict");
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto &[name, info] : want.func_dict) {
      // The value takes 8 bytes: the call code, the marker, param_check as a decimal digit, then
      // zeros. "system" gives 's', '*', '0' and five zero bytes. A single digit has room for 0 to
      // 9, the range the description is held to.
      std::string v(8, '\0');
      v[0] = info.call_code;
      v[1] = info.marker;
      v[2] = static_cast<char>('0' + info.param_check);
      values.emplace_back(name, v);
    }
    Map(&root->func_dict, values);
  }
  {
    SCOPED_TRACE("domain_map");
    KeyMap(&root->domain_map, want.domain_map);
  }
  EXPECT_TRUE(AllZero(root->reserved_72, sizeof root->reserved_72));

  RuleList(V(root->rule_list), want.rules);

  const rule_group *g = V(root->group_list);
  for (const LegacyGroup &wg : want.groups) {
    SCOPED_TRACE("group " + std::to_string(wg.group_id));
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(Inside(g, sizeof(rule_group)));
    EXPECT_EQ(V(g->group_id), wg.group_id);
    Text(V(g->group_name), wg.group_name);
    EXPECT_EQ(V(g->group_default), wg.group_default);
    EXPECT_EQ(V(g->reserved_4) | V(g->reserved_16), 0u);
    const struct group_member *m = V(g->members);
    for (uint64_t id : wg.members) {
      ASSERT_NE(m, nullptr);
      ASSERT_TRUE(Inside(m, sizeof(struct group_member)));
      // The member is the rule of rule_list, not a copy.
      const chain_rule *r = V(root->rule_list);
      while (r != nullptr && V(r->rule_id) != id) r = V(r->next);
      ASSERT_NE(r, nullptr);
      // Compares pointers, so an equal copy of the rule would fail. The search by id has one
      // possible answer because the writer refuses duplicate rule ids. For group 7 it finds the
      // third rule, then the first.
      EXPECT_EQ(V(m->rule), r) << "member " << id;
      m = V(m->next);
    }
    EXPECT_EQ(m, nullptr);
    g = V(g->next);
  }
  EXPECT_EQ(g, nullptr);

  {
    SCOPED_TRACE("letter_map");
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto &[letter, name] : want.letter_map) {
      std::string v = name;
      // The name is stored in the value itself with its terminating zero, in at least 8 bytes.
      // "eval" needs 5 and is padded to 8, while "file_get_contents" needs 18 and gets exactly
      // that.
      v.resize(std::max<size_t>(name.size() + 1, 8), '\0');
      values.emplace_back(letter, v);
    }
    Map(&root->letter_map, values);
  }
  // The whitelist map of the root stays zero in the dump: the whitelists of a description are
  // written to files of their own.
  EXPECT_TRUE(AllZero(&root->rules_whitelist, sizeof root->rules_whitelist));
  EXPECT_TRUE(AllZero(root->reserved_176, sizeof root->reserved_176));
  {
    SCOPED_TRACE("func_dict_extra");
    KeyMap(&root->func_dict_extra, want.func_dict_extra);
  }
  {
    SCOPED_TRACE("root fp_table");
    FpTable(root->fp_table, want.fp_table);
  }
  EXPECT_TRUE(AllZero(root->reserved_312, sizeof root->reserved_312));
  EXPECT_EQ(V(root->db_sig), want.db_sig);
  {
    SCOPED_TRACE("target_set");
    Set(root->target_set, want.target_set);
  }
}

// The script index and the rule files of every script, as files named under `dir`: through
// `load` (a restore or a mapping), which returns the arena or NULL.
template <typename Load>
void CheckScriptFiles(const std::string &dir, const std::vector<LegacyScript> &scripts, Load load,
                      const char *index_name, const char *rules_suffix) {
  // The loop further down returns to the index after loading each rule file, so `load` must keep
  // all its arenas alive until this function ends. The callers do that with a vector that owns
  // them.
  void *index_arena = load(dir + "/" + index_name);
  ASSERT_NE(index_arena, nullptr);
  ArenaChecker index_checker(index_arena);
  auto *index = static_cast<typed_map *>(brp_get_pointer_with_number(index_arena, 0));
  ASSERT_TRUE(index_checker.Inside(index, sizeof(typed_map)));
  EXPECT_EQ(V(index->head.entry_count), scripts.size());
  std::set<std::string> walked;
  map_cursor cursor = map_iter_();
  while (const char *key = map_next_(&index->head, &cursor)) walked.insert(key);
  std::set<std::string> keys;
  for (const LegacyScript &s : scripts) keys.insert(s.key);
  EXPECT_EQ(walked, keys);

  for (const LegacyScript &s : scripts) {
    SCOPED_TRACE("script " + s.key);
    void *value = typed_map_get(index, s.key.c_str());
    ASSERT_NE(value, nullptr);
    // Unlike letter_map, the value here is a pointer to the text elsewhere in the arena. It is
    // NULL for a script without a base name.
    index_checker.Text(DecodePointer<const char>(value), s.base);
    // With neither base nor rules the name shrinks to the bare suffix. Checking that no such file
    // exists shows that the writer did not create a nameless one.
    const std::string file = dir + "/" + s.base.value_or("") + rules_suffix;
    if (!s.rules) {
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    void *rules_arena = load(file);
    ASSERT_NE(rules_arena, nullptr);
    ArenaChecker rules_checker(rules_arena);
    auto *first = static_cast<chain_rule *>(brp_get_pointer_with_number(rules_arena, 0));
    // An empty list has a NULL root, which RuleList accepts when the wanted list is empty too.
    rules_checker.RuleList(first, *s.rules);
  }
}

// ---------------------------------------------------------------------------------------------
// Arena dump files, restored in this process
// ---------------------------------------------------------------------------------------------

struct RestoredArena {
  explicit RestoredArena(const std::string &path)
      : arena(brp_restore_dump(path.c_str(), ZELT_DUMP_KEY)) {}
  // Owns the restored arena. Copying the struct would free it twice, so the tests keep such
  // objects in place or behind unique_ptr.
  ~RestoredArena() { std::free(arena); }
  void *arena;
};

TEST(LegacyDbWriterTest, RestoredDumpHoldsEveryRecord) {
  // Inside this namespace testing:: means zelt::testing, which hides gtest's namespace. That is
  // why gtest's own names further down are written with a leading ::.
  testing::TempDir dir;
  const LegacyDatabase db = FullDatabase();
  WriteRulesDump(db, dir.File(".rules"));
  RestoredArena restored(dir.File(".rules"));
  ASSERT_NE(restored.arena, nullptr);
  auto *root = static_cast<db_root *>(brp_get_pointer_with_number(restored.arena, 0));
  ArenaChecker(restored.arena).Database(root, db);
}

// The edge case of a database without rules, groups or parameter patterns, and without any
// map, set or table content.
TEST(LegacyDbWriterTest, EmptyDatabaseRestores) {
  testing::TempDir dir;
  WriteRulesDump(EmptyDatabase(), dir.File(".rules"));
  RestoredArena restored(dir.File(".rules"));
  ASSERT_NE(restored.arena, nullptr);
  auto *root = static_cast<db_root *>(brp_get_pointer_with_number(restored.arena, 0));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(V(root->rule_list), nullptr);
  EXPECT_EQ(V(root->group_list), nullptr);
  EXPECT_EQ(V(root->param_patterns), nullptr);
  ArenaChecker(restored.arena).Database(root, EmptyDatabase());
}

TEST(LegacyDbWriterTest, ScriptFilesRestore) {
  testing::TempDir dir;
  testing::WriteLegacyFiles({EmptyDatabase(), Scripts(), {}}, dir.path(), /*mapped=*/false);
  const std::string scripts_dir = dir.File(kScriptRulesDir);
  // With mapped set to false no twin may appear, neither for the rules file nor for the script
  // index.
  EXPECT_FALSE(std::filesystem::exists(dir.File(kRulesMappedFile)));
  EXPECT_FALSE(std::filesystem::exists(scripts_dir + "/" + kScriptIndexMappedFile));
  std::vector<std::unique_ptr<RestoredArena>> held;
  CheckScriptFiles(
      scripts_dir, Scripts(),
      [&held](const std::string &path) {
        held.push_back(std::make_unique<RestoredArena>(path));
        return held.back()->arena;
      },
      kScriptIndexFile, kScriptRulesSuffix);
}

// ---------------------------------------------------------------------------------------------
// Mapped dump files, mapped in a fresh process
// ---------------------------------------------------------------------------------------------

constexpr const char *kChildDirVariable = "ZELT_LEGACY_WRITER_TEST_DIR";
// Must match the suite and test name of the child test below. If they drift apart, the filter
// selects nothing, the marker is never written and RunChild returns false.
constexpr const char *kChildTest = "LegacyDbWriterChild.MapsEveryFile";
// The exit status alone proves little: gtest also exits with 0 when the filter matches no test or
// the test is skipped. The marker shows that the child reached its end.
constexpr const char *kChildDone = "child-done";

// Runs kChildTest in a new instance of this test binary, with kChildDirVariable set to `dir`.
// True when it exited with status 0 after writing kChildDone.
bool RunChild(const std::string &dir) {
  // Fork alone would copy the parent's address space with whatever is mapped there. The exec that
  // follows starts with a new one, where the twins have to find their own address ranges.
  const pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so the parent's environment stays as it was and the child test is still
    // skipped in an ordinary run.
    setenv(kChildDirVariable, dir.c_str(), 1);
    const std::string filter = std::string("--gtest_filter=") + kChildTest;
    execl("/proc/self/exe", "zelt_tests", filter.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise run or be flushed a second time.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::filesystem::exists(dir + "/" + kChildDone);
}

TEST(LegacyDbWriterTest, MappedDumpsLoadInFreshProcess) {
  testing::TempDir dir;
  // The names "full" and "empty" are repeated in the child, which builds its paths from them. Both
  // installations must be complete before RunChild.
  testing::WriteLegacyFiles(FullDescription(), dir.File("full"));
  testing::WriteLegacyFiles({EmptyDatabase(), {}, {}}, dir.File("empty"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("full/.rules")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("empty/") + kScriptRulesDir));
  EXPECT_TRUE(RunChild(dir.path()));
}

struct MappedArena {
  explicit MappedArena(const std::string &path)
      : arena(brp_restore_mmap_dump(path.c_str(), &release)) {}
  ~MappedArena() {
    // When the mapping failed there is nothing to undo, and `release` may still be NULL.
    if (arena != nullptr) release(arena);
  }
  // Must stay declared before `arena`. The constructor passes its address to
  // brp_restore_mmap_dump; in the other order the initialiser here would run afterwards and
  // overwrite the function stored by that call.
  brp_release_fn release = nullptr;
  void *arena;
};

// Helper of MappedDumpsLoadInFreshProcess; does nothing when run on its own. The files of one
// installation stay mapped together, as a loader holds them; the two installations were
// written by separate calls, so they may share address ranges and are mapped one after the
// other.
TEST(LegacyDbWriterChild, MapsEveryFile) {
  const char *dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of MappedDumpsLoadInFreshProcess";
  const std::string base = dir;
  std::vector<std::unique_ptr<MappedArena>> held;
  auto map = [&held](const std::string &path) {
    held.push_back(std::make_unique<MappedArena>(path));
    void *arena = held.back()->arena;
    if (arena != nullptr) {
      mmapdumpfile header;
      std::memcpy(&header, static_cast<unsigned char *>(arena) - sizeof header, sizeof header);
      // The header sits directly in front of the arena and records the address the file was made
      // for. Equality shows that the mapping landed there, so the absolute pointers stored in the
      // file hold as they are.
      EXPECT_EQ(static_cast<unsigned char *>(arena) - sizeof header,
                reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(header.mmap_ptr)));
      EXPECT_EQ(held.back()->release, &mmapdumpfile_free);
    }
    return arena;
  };

  {
    void *full = map(base + "/full/" + kRulesMappedFile);
    ASSERT_NE(full, nullptr);
    ArenaChecker(full).Database(static_cast<db_root *>(brp_get_pointer_with_number(full, 0)),
                                FullDatabase());
    CheckScriptFiles(base + "/full/" + kScriptRulesDir, Scripts(), map, kScriptIndexMappedFile,
                     kScriptRulesMappedSuffix);
    // Has to follow the last check of the full installation, since it unmaps the arenas that
    // `full` and the script checks point into.
    held.clear();
  }
  void *empty = map(base + "/empty/" + kRulesMappedFile);
  ASSERT_NE(empty, nullptr);
  ArenaChecker(empty).Database(static_cast<db_root *>(brp_get_pointer_with_number(empty, 0)),
                               EmptyDatabase());
  // A failed ASSERT in this body has already returned, and HasFailure catches the EXPECT failures
  // and those inside the helpers. The marker therefore stands for a run without failures.
  if (!HasFailure()) WriteFile(base + "/" + kChildDone, "");
}

// ---------------------------------------------------------------------------------------------
// JSON descriptions
// ---------------------------------------------------------------------------------------------

TEST(LegacyDbWriterJsonTest, ReadsEveryField) {
  const LegacyDescription d = ParseLegacyDescription(R"({
    "param_patterns": [{"pattern": {"regex": "a+", "options": ["CASELESS", "PCRE_ANCHORED"],
                                    "study": true}, "rce_mark": 1},
                       {"pattern": {"regex": null, "count": 2}}],
    "func_dict": {"eval": {"call_code": "e", "marker": "+", "param_check": 6},
                  "system": {"call_code": 115, "marker": " ", "param_check": 0}},
    "domain_map": ["evil.example"],
    "rules": [{"rule_id": 18446744073709551615, "rule_info": "r", "value_class": null,
               "flow_pattern": "e\\|", "flow_mark": -1,
               "match1": {"match_kind": 1, "text": "ab", "text_len": 1},
               "match2": {"match_kind": 2, "pattern": {"regex": "x", "options": 16}},
               "match3": {},
               "param_suffix": ".so", "param_suffix_len": 2,
               "script_match_kind": 2, "script_suffix": "/a.php", "script_suffix_len": 3,
               "script_pattern": {"regex": "^/tmp/", "count": 0},
               "mail_check": 1, "rule_level": -3, "func_filter": ["mail"],
               "use_func_filter": 4294967295, "rule_kind": 4, "rule_type": 2,
               "use_param_set": 1, "param_set": [".php"],
               "fp_table": {"keys": [{"key": "***", "entries": [{"value_class": "A"}]},
                                     {"key": "/x.php"}]},
               "rule_flags": 8, "first_char": "e", "prefix": "e|", "prefix_len": 9,
               "match_mode": 1}],
    "groups": [{"group_id": 3, "group_name": "g", "group_default": 1,
                "members": [18446744073709551615]}],
    "letter_map": {"e": "eval"},
    "func_dict_extra": ["assert"],
    "fp_table": {"keys": [{"key": "***", "entries": []}]},
    "db_sig": -9223372036854775808,
    "target_set": ["/etc/passwd"],
    "scripts": [{"key": "*", "base": "all", "rules": []}, {"key": "/b.php", "base": null}]
  })");

  LegacyDescription want;
  LegacyDatabase &db = want.database;
  LegacyPattern studied = Re("a+", PCRE_CASELESS | PCRE_ANCHORED, true);
  // A null regex with a count is a slot without code, and the rce_mark left out of the JSON counts
  // as 0. The option names of the first pattern show that the PCRE_ prefix is optional.
  db.param_patterns = {{studied, 1}, {Counted(2), 0}};
  // Character fields take a one-character string or a number: the 115 in the JSON is the code of
  // 's'.
  db.func_dict = {{"eval", {'e', '+', 6}}, {"system", {'s', ' ', 0}}};
  db.domain_map = {"evil.example"};
  LegacyRule r;
  // Written as 18446744073709551615 in the JSON. A reader that went through a double or a signed
  // 64-bit integer could not return this value.
  r.rule_id = UINT64_MAX;
  r.rule_info = "r";
  // A bare string in place of a pattern object stands for its regex, with no options and no study.
  // value_class is null in the JSON and stays unset here, so null and absent mean the same.
  r.flow_pattern = Re("e\\|");
  r.flow_mark = -1;
  r.match1 = {1, "ab", 1, std::nullopt};
  // Options may also be given as a number; 16 is the value of PCRE_ANCHORED.
  r.match2 = {2, std::nullopt, std::nullopt, Re("x", PCRE_ANCHORED)};
  r.param_suffix = ".so";
  r.param_suffix_len = 2;
  r.script_match_kind = 2;
  r.script_suffix = "/a.php";
  r.script_suffix_len = 3;
  r.script_pattern = Re("^/tmp/");
  r.script_pattern.count = 0;
  r.mail_check = 1;
  r.rule_level = -3;
  r.func_filter = std::vector<std::string>{"mail"};
  r.use_func_filter = UINT32_MAX;
  r.rule_kind = 4;
  r.rule_type = 2;
  r.use_param_set = 1;
  r.param_set = {".php"};
  LegacyRule entry;
  entry.value_class = "A";
  // "/x.php" has no "entries" member in the JSON, which must read the same as an empty list.
  r.fp_table.keys = {{"***", {entry}}, {"/x.php", {}}};
  r.rule_flags = 8;
  r.first_char = 'e';
  r.prefix = "e|";
  r.prefix_len = 9;
  r.match_mode = 1;
  db.rules = {r};
  db.groups = {{3, "g", 1, {UINT64_MAX}}};
  db.letter_map = {{"e", "eval"}};
  db.func_dict_extra = {"assert"};
  db.fp_table.keys = {{"***", {}}};
  // The smallest signed 64-bit value is an edge case: its digits without the sign do not fit in
  // int64_t, so reading them first and negating afterwards would overflow.
  db.db_sig = INT64_MIN;
  db.target_set = {"/etc/passwd"};
  // "rules": [] must stay distinct from a missing member, because it decides whether the script
  // gets a rule file.
  want.scripts = {{"*", "all", std::vector<LegacyRule>{}}, {"/b.php", std::nullopt, std::nullopt}};
  // Compares the whole structure. Whatever is not set in `want`, such as match3 given as {}, must
  // have been left at its default by the reader.
  EXPECT_EQ(d, want);
}

// The bundled sample source is valid, and the writer stores its description faithfully.
TEST(LegacyDbWriterJsonTest, SampleFixtureWritesAndRestores) {
  const LegacyDescription d =
      ReadRuleSource(std::string(ZELT_SOURCE_DIR) + "/testing/fixtures/legacy_sample.json").legacy;
  // Without rules or scripts in the sample the comparisons below would loop over nothing and pass,
  // so both are required first.
  EXPECT_FALSE(d.database.rules.empty());
  EXPECT_FALSE(d.scripts.empty());
  testing::TempDir dir;
  testing::WriteLegacyFiles(d, dir.path(), /*mapped=*/false);
  RestoredArena restored(dir.File(kRulesFile));
  ASSERT_NE(restored.arena, nullptr);
  ArenaChecker(restored.arena)
      .Database(static_cast<db_root *>(brp_get_pointer_with_number(restored.arena, 0)), d.database);
  std::vector<std::unique_ptr<RestoredArena>> held;
  CheckScriptFiles(
      dir.File(kScriptRulesDir), d.scripts,
      [&held](const std::string &path) {
        held.push_back(std::make_unique<RestoredArena>(path));
        return held.back()->arena;
      },
      kScriptIndexFile, kScriptRulesSuffix);
}

// Whitelist files of a description are written where the loader looks for them and read back
// by the library's own reader.
TEST(LegacyDbWriterJsonTest, WhitelistFilesLoadThroughTheReader) {
  const LegacyDescription d = ParseLegacyDescription(R"({
    "whitelists": [
      {"path": "rules_whitelist", "version": 4,
       "entries": [{"name": "/var/www/a.php", "ids": [7, 120]}, {"name": "", "ids": [5]}]},
      {"path": "applications/shop", "version": 3,
       "entries": [{"name": "/srv/b.php", "ids": [9]}]}
    ]})");
  testing::TempDir dir;
  testing::WriteLegacyFiles(d, dir.path(), /*mapped=*/false);
  // The expected bytes come from the same functions the writer uses. These two checks therefore
  // cover the path, the choice of version and the creation of "applications/"; the encoding is
  // tested by the reader below.
  EXPECT_EQ(ReadFile(dir.File("rules_whitelist")),
            WhitelistV4File({{"/var/www/a.php", {7, 120}}, {"", {5}}}));
  EXPECT_EQ(ReadFile(dir.File("applications/shop")), WhitelistV3File({{"/srv/b.php", {9}}}));

  typed_map map{};
  zelt_read_whitelist_from_file(&map, dir.File("applications/shop").c_str());
  EXPECT_NE(typed_map_get(&map, "/srv/b.php"), nullptr);
  zelt_free_rules_whitelist(&map);
  zelt_free_wl_buffer();

  // The reader has to refuse version 5 here, as WriteLegacyFiles would write any version other
  // than 3 in the format of version 4.
  EXPECT_THROW(ParseLegacyDescription(R"({"whitelists": [{"path": "x", "version": 5}]})"),
               std::runtime_error);
  EXPECT_THROW(ParseLegacyDescription(R"({"whitelists": [{"version": 4}]})"), std::runtime_error);
}

struct BadDescription {
  const char *json;
  const char *message;  // part of the error text
};

class LegacyDbWriterRejectsTest : public ::testing::TestWithParam<BadDescription> {};

// Each description is refused with a message that names the fault, by the reader or, for
// faults only the writer sees, by WriteLegacyFiles; nothing is half-written silently.
TEST_P(LegacyDbWriterRejectsTest, NamesTheFault) {
  testing::TempDir dir;
  try {
    // Reading and writing share one try block, so a case does not have to say which of the two
    // refuses it. An exception of another type is not caught and fails the test.
    testing::WriteLegacyFiles(ParseLegacyDescription(GetParam().json), dir.File("out"), false);
    FAIL() << "accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// The places in the messages are JSON pointers with indexes from 0, and a duplicate is reported at
// its second occurrence, hence /rules/1. 2147483648 is one more than a signed 32-bit field can
// hold. Offset 2 for "a(" is the end of the pattern, where the missing parenthesis is noticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyDbWriterRejectsTest,
    ::testing::Values(
        BadDescription{"[1]", "object expected"},
        BadDescription{"{\"db_sig\": 1,", "not a JSON document"},
        BadDescription{R"({"rulez": []})", "/rulez: unknown member"},
        BadDescription{R"({"rules": [{"rule_idd": 1}]})", "/rules/0/rule_idd: unknown member"},
        BadDescription{R"({"rules": [{"flow_mark": 2147483648}]})",
                       "/rules/0/flow_mark: out of range"},
        BadDescription{R"({"rules": [{"match_mode": -1}]})", "/rules/0/match_mode: out of range"},
        BadDescription{R"({"rules": [{"rule_info": 5}]})", "/rules/0/rule_info: string expected"},
        BadDescription{R"({"rules": [{"first_char": "ab"}]})", "/rules/0/first_char: one character expected"},
        BadDescription{R"({"rules": [{"flow_pattern": {"regex": "a", "options": ["FAST"]}}]})",
                       "/rules/0/flow_pattern/options/0: unknown PCRE option \"FAST\""},
        BadDescription{R"({"rules": [{"flow_pattern": "a("}]})", "/rules/0/flow_pattern: regex \"a(\" does not compile: missing ) at offset 2"},
        BadDescription{R"({"rules": [{"rule_id": 1}, {"rule_id": 1}]})", "/rules/1/rule_id: duplicate rule_id 1"},
        BadDescription{R"({"groups": [{"group_id": 4, "members": [9]}]})",
                       "/groups/0/members/0: no rule has rule_id 9"},
        BadDescription{R"({"func_dict": {"f": {"param_check": 10}}})",
                       "/func_dict/f/param_check: must be 0 to 9"},
        BadDescription{R"({"domain_map": ["a", "a"]})", "/domain_map/1: duplicate key \"a\""},
        BadDescription{R"({"fp_table": {"keys": [{"key": "***"}, {"key": "***"}]}})",
                       "/fp_table/keys/1/key: duplicate key \"***\""},
        BadDescription{R"({"fp_table": {"keys": [{"entries": []}]}})", "/fp_table/keys/0/key: missing"},
        BadDescription{R"({"scripts": [{"key": "*", "rules": []}]})", "/scripts/0/base: missing: a script with rules needs a base name"},
        BadDescription{R"({"scripts": [{"key": "*"}, {"key": "*"}]})", "/scripts/1/key: duplicate key \"*\""}));

}  // namespace
}  // namespace zelt::rules
