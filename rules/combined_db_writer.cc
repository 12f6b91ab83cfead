// Writer of combined database files: the JSON reader of the model, the scanner and pattern
// compilers, and the layout of the file.
//
// Layout: the header with its function_rules list at offset 0; then, 8-byte aligned and in
// this order, the initial set, the confirmation table and entries, the function rules (record,
// filters list, chains list, then their filters, chains, groups and strings), mode_rule,
// rinit_rule and the scanner list; last the scanners, each 64-byte aligned. Links to scanners
// are patched in once the scanners are placed.
#include "rules/combined_db_writer.h"

#include <hs/hs.h>
#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <utility>

#include "rules/compiled_pcre.h"
#include "rules/file_bytes.h"
#include "rules/json_reader.h"
#include "rules/pcre_options.h"
#include "util/coding.h"

namespace zelt::rules {
namespace {

using json::Array;
using json::Fail;
using json::Integer;
using json::Item;
using json::Json;
using json::Object;
using json::OptionalText;
using json::Text;
using json::Unknown;

// =============================================================================================
// JSON reader
// =============================================================================================

struct FlagName {
  // Stored without the HS_FLAG_ prefix, because Flags strips the prefix before it compares names.
  const char *name;
  uint32_t value;
};

constexpr FlagName kHsFlags[] = {
    {"CASELESS", HS_FLAG_CASELESS},       {"DOTALL", HS_FLAG_DOTALL},
    {"MULTILINE", HS_FLAG_MULTILINE},     {"SINGLEMATCH", HS_FLAG_SINGLEMATCH},
    {"ALLOWEMPTY", HS_FLAG_ALLOWEMPTY},   {"UTF8", HS_FLAG_UTF8},
    {"UCP", HS_FLAG_UCP},                 {"PREFILTER", HS_FLAG_PREFILTER},
    {"SOM_LEFTMOST", HS_FLAG_SOM_LEFTMOST}, {"COMBINATION", HS_FLAG_COMBINATION},
    {"QUIET", HS_FLAG_QUIET},
};

// An integer, or an array of names of `table` (with or without `prefix`) that are OR'ed.
template <typename Name>
uint32_t Flags(const Json &v, const std::string &at, std::span<const Name> table,
               std::string_view prefix) {
  // A plain integer is taken as it stands; its bits are not checked against the table, so only the
  // array form refuses unknown flags.
  if (!v.is_array()) return Integer<uint32_t>(v, at);
  // An empty array gives 0 and a repeated name changes nothing, since values are OR'ed. For
  // example ["CASELESS", "HS_FLAG_DOTALL"] gives 1 | 2 = 3.
  uint32_t flags = 0;
  size_t i = 0;
  for (const Json &item : v) {
    std::string name = Text(item, Item(at, i++));
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    const Name *found = nullptr;
    for (const Name &f : table) {
      if (name == f.name) found = &f;
    }
    // The fault is placed at the whole array, and the message shows the name after its prefix was
    // removed.
    if (found == nullptr) Fail(at, "unknown flag \"" + name + "\"");
    flags |= static_cast<uint32_t>(found->value);
  }
  return flags;
}

// Reads either form of a mask. {"bits": [0, 65]} gives two words: bit 0 sets word 0 to 1, and bit
// 65 falls in word 65 / 64 = 1 at position 65 % 64 = 1, so word 1 is 2. An empty object or array
// gives no words, which the layout later pads with zeros.
CombinedWords Words(const Json &v, const std::string &at) {
  CombinedWords words;
  if (v.is_object()) {
    for (const auto &[key, f] : v.items()) {
      if (key != "bits") Unknown(json::Member(at, key));
      size_t i = 0;
      for (const Json &b : Array(f, json::Member(at, "bits"))) {
        const unsigned bit = Integer<unsigned>(b, Item(json::Member(at, "bits"), i++));
        // Grows only when needed, so bit numbers may come in any order; the words added by resize
        // start at zero.
        if (words.size() <= bit / 64) words.resize(bit / 64 + 1);
        // The 64-bit one is needed because shifting a plain int would overflow for the higher
        // positions. A repeated bit number has no further effect.
        words[bit / 64] |= uint64_t{1} << (bit % 64);
      }
    }
    return words;
  }
  // Trailing zero words are kept, so [1, 0] counts as two words when FillWords compares the length
  // with state_words.
  size_t i = 0;
  for (const Json &w : Array(v, at)) words.push_back(Integer<uint64_t>(w, Item(at, i++)));
  return words;
}

// Members left out keep the model's defaults. Duplicate names and an empty pattern list pass here;
// the Layout constructor and CompileScanner refuse them, so a model built in C++ gets the same
// checks.
CombinedScanner ParseScanner(const Json &v, const std::string &at) {
  CombinedScanner s;
  for (const auto &[key, f] : Object(v, at).items()) {
    const std::string w = json::Member(at, key);
    if (key == "name") {
      s.name = Text(f, w);
    } else if (key == "patterns") {
      size_t i = 0;
      for (const Json &p : Array(f, w)) {
        const std::string pw = Item(w, i++);
        CombinedScannerPattern pattern;
        for (const auto &[pk, pf] : Object(p, pw).items()) {
          if (pk == "expression") {
            pattern.expression = Text(pf, json::Member(pw, "expression"));
          } else if (pk == "id") {
            pattern.id = Integer<uint32_t>(pf, json::Member(pw, "id"));
          } else if (pk == "flags") {
            pattern.flags = Flags(pf, json::Member(pw, "flags"), std::span<const FlagName>(kHsFlags),
                                  "HS_FLAG_");
          } else {
            Unknown(json::Member(pw, pk));
          }
        }
        s.patterns.push_back(std::move(pattern));
      }
    } else {
      Unknown(w);
    }
  }
  return s;
}

CombinedChain ParseChain(const Json &v, const std::string &at) {
  CombinedChain c;
  for (const auto &[key, f] : Object(v, at).items()) {
    const std::string w = json::Member(at, key);
    if (key == "chain_id") {
      c.chain_id = Integer<int32_t>(f, w);
    } else if (key == "chain_kind") {
      c.chain_kind = Integer<int32_t>(f, w);
    } else if (key == "chain_level") {
      c.chain_level = Integer<int32_t>(f, w);
    } else if (key == "group") {
      // Null leaves the group absent and its link 0, whereas an empty object goes on to give a
      // present group with both fields 0.
      if (f.is_null()) continue;
      CombinedGroup g;
      for (const auto &[gk, gf] : Object(f, w).items()) {
        if (gk == "group_id") {
          g.group_id = Integer<int32_t>(gf, json::Member(w, "group_id"));
        } else if (gk == "group_default") {
          g.group_default = Integer<int32_t>(gf, json::Member(w, "group_default"));
        } else {
          Unknown(json::Member(w, gk));
        }
      }
      c.group = g;
    } else if (key == "chain_name") {
      c.chain_name = OptionalText(f, w);
    } else if (key == "mask") {
      c.mask = Words(f, w);
    } else {
      Unknown(w);
    }
  }
  return c;
}

CombinedFilter ParseFilter(const Json &v, const std::string &at) {
  CombinedFilter filter;
  for (const auto &[key, f] : Object(v, at).items()) {
    if (key == "target_bit") {
      filter.target_bit = Integer<int32_t>(f, json::Member(at, key));
    } else if (key == "mask") {
      filter.mask = Words(f, json::Member(at, key));
    } else {
      Unknown(json::Member(at, key));
    }
  }
  return filter;
}

CombinedFunctionRule ParseFunctionRule(const Json &v, const std::string &at) {
  CombinedFunctionRule r;
  // This array and kScannerFields run in parallel: the same index must stand for the same field in
  // both. A new scanner field needs an entry in each, a higher loop bound below, and a ScannerLink
  // call in PutFunctionRule.
  std::optional<std::string> *const scanners[] = {&r.flow_scanner, &r.param_scanner,
                                                  &r.script_scanner, &r.param0_scanner,
                                                  &r.param1_scanner};
  constexpr const char *kScannerFields[] = {"flow_scanner", "param_scanner", "script_scanner",
                                            "param0_scanner", "param1_scanner"};
  for (const auto &[key, f] : Object(v, at).items()) {
    const std::string w = json::Member(at, key);
    bool scanner_field = false;
    for (size_t i = 0; i < 5; ++i) {
      if (key == kScannerFields[i]) {
        *scanners[i] = OptionalText(f, w);
        scanner_field = true;
      }
    }
    // The key is already dealt with; without this it would fall through the chain below and be
    // reported as unknown.
    if (scanner_field) continue;
    if (key == "name") {
      r.name = OptionalText(f, w);
    } else if (key == "letter") {
      if (f.is_string()) {
        const std::string s = f.get<std::string>();
        // The size is in bytes, so a character outside ASCII, which takes two or more bytes in
        // UTF-8, is refused here.
        if (s.size() != 1) Fail(w, "one character expected");
        r.letter = static_cast<int8_t>(s[0]);
      } else {
        const int value = Integer<int>(f, w);
        // Takes both the signed and the unsigned spelling of a byte. Values from 128 up wrap to
        // negative in the cast: 200 is stored as -56 and 255 as -1, the same byte as 200 or 255
        // unsigned.
        if (value < -128 || value > 255) Fail(w, "out of range");
        r.letter = static_cast<int8_t>(value);
      }
    } else if (key == "function_flags") {
      // The array holds numbers, not names as in Flags: [4, 2048] gives 2052. An empty array
      // leaves the default of 0.
      if (f.is_array()) {
        size_t i = 0;
        for (const Json &bit : f) r.function_flags |= Integer<uint64_t>(bit, Item(w, i++));
      } else {
        r.function_flags = Integer<uint64_t>(f, w);
      }
    } else if (key == "filters") {
      size_t i = 0;
      for (const Json &item : Array(f, w)) r.filters.push_back(ParseFilter(item, Item(w, i++)));
    } else if (key == "chains") {
      size_t i = 0;
      for (const Json &item : Array(f, w)) r.chains.push_back(ParseChain(item, Item(w, i++)));
    } else {
      Unknown(w);
    }
  }
  return r;
}

CombinedConfirmation ParseConfirmation(const Json &v, const std::string &at) {
  CombinedConfirmation c;
  for (const auto &[key, f] : Object(v, at).items()) {
    const std::string w = json::Member(at, key);
    if (key == "bit") {
      c.bit = Integer<uint32_t>(f, w);
    } else if (key == "regex") {
      c.regex = Text(f, w);
    } else if (key == "options") {
      // Shares the array-or-integer reader with the Hyperscan flags; only the name table and the
      // prefix differ.
      c.options = static_cast<int>(Flags(f, w, PcreOptionNames(), "PCRE_"));
    } else if (key == "match_limit") {
      // A limit of 0 still counts as given, since the optional then holds a value, and
      // PutConfirmations will store an extra block for it.
      c.match_limit = Integer<uint64_t>(f, w);
    } else if (key == "match_limit_recursion") {
      c.match_limit_recursion = Integer<uint64_t>(f, w);
    } else {
      Unknown(w);
    }
  }
  return c;
}

// No member depends on another, so their order in the document does not matter. Cross-checks, such
// as whether a scanner name exists or a mask fits state_words, wait for Layout, when the whole
// model is known.
CombinedDatabase ParseDocument(const Json &doc, const std::string &at) {
  CombinedDatabase db;
  for (const auto &[key, f] : Object(doc, at).items()) {
    const std::string w = json::Member(at, key);
    if (key == "magic") {
      db.magic = Integer<uint64_t>(f, w);
    } else if (key == "format") {
      db.format = Integer<uint64_t>(f, w);
    } else if (key == "db_sig") {
      db.db_sig = Integer<int32_t>(f, w);
    } else if (key == "state_words") {
      db.state_words = Integer<int32_t>(f, w);
    } else if (key == "confirm_base") {
      db.confirm_base = Integer<uint32_t>(f, w);
    } else if (key == "initial_state") {
      if (!f.is_null()) db.initial_state = Words(f, w);
    } else if (key == "confirmations") {
      size_t i = 0;
      for (const Json &c : Array(f, w)) {
        const std::string cw = Item(w, i++);
        // A null must still take up a place: the index of an entry is its distance from
        // confirm_base, so skipping it would shift all later entries to the wrong match
        // identifier.
        if (c.is_null()) {
          db.confirmations.emplace_back();
        } else {
          db.confirmations.emplace_back(ParseConfirmation(c, cw));
        }
      }
    } else if (key == "scanners") {
      size_t i = 0;
      for (const Json &s : Array(f, w)) db.scanners.push_back(ParseScanner(s, Item(w, i++)));
    } else if (key == "scanner_list") {
      // Three cases stay distinct: null sets the flag for a none link, a missing member leaves
      // scanner_list absent and so lists every scanner, and an empty array gives a present list
      // with no names.
      if (f.is_null()) {
        db.scanner_list_none = true;
        continue;
      }
      std::vector<std::string> names;
      size_t i = 0;
      for (const Json &n : Array(f, w)) names.push_back(Text(n, Item(w, i++)));
      // Assigned even when names is empty, which is what tells an empty list from a missing one.
      db.scanner_list = std::move(names);
    } else if (key == "exclude_scanner") {
      db.exclude_scanner = OptionalText(f, w);
    } else if (key == "domain_scanner") {
      db.domain_scanner = OptionalText(f, w);
    } else if (key == "rinit_rule") {
      if (!f.is_null()) db.rinit_rule = ParseFunctionRule(f, w);
    } else if (key == "mode_rule") {
      if (!f.is_null()) db.mode_rule = ParseFunctionRule(f, w);
    } else if (key == "function_rules") {
      size_t i = 0;
      for (const Json &r : Array(f, w)) {
        db.function_rules.push_back(ParseFunctionRule(r, Item(w, i++)));
      }
    } else {
      Unknown(w);
    }
  }
  return db;
}

// =============================================================================================
// Compilers
// =============================================================================================

// The in-memory image of a block-mode scanner for the generic platform. An image records the
// offset of its bytecode from its own start, chosen when it is laid out so that the bytecode is
// 64-byte aligned at that address; the compiled database is therefore serialised and laid out
// again at a 64-byte aligned address, which keeps the bytecode 64-byte aligned in every copy
// placed at a 64-byte aligned file offset of a page-aligned mapping.
// `at` is the scanner's place; a pattern Hyperscan refuses is named by its index.
std::string CompileScanner(const CombinedScanner &scanner, const std::string &at) {
  // Checked first so that the fault points at the patterns member instead of coming back as a
  // general compile error.
  if (scanner.patterns.empty()) Fail(json::Member(at, "patterns"), "no patterns");
  std::vector<const char *> expressions;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (const CombinedScannerPattern &p : scanner.patterns) {
    // The pointers borrow from the scanner's strings, which must stay unchanged until
    // hs_compile_multi returns. The three vectors are parallel: element i of each describes
    // pattern i.
    expressions.push_back(p.expression.c_str());
    flags.push_back(p.flags);
    ids.push_back(p.id);
  }
  // The braces zero the structure, including its reserved fields; no CPU features means that the
  // scanner does not require vector extensions such as AVX2.
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  platform.cpu_features = 0;
  hs_database_t *db = nullptr;
  hs_compile_error_t *error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, &platform, &db,
                       &error) != HS_SUCCESS) {
    // The text is copied before the error object is freed, because the message belongs to that
    // object. The expression index is read before the free for the same reason.
    const std::string message = error != nullptr ? error->message : "unknown error";
    // A negative index: the fault is not of one expression (the whole set is too large).
    const int expression = error != nullptr ? error->expression : -1;
    hs_free_compile_error(error);
    // Only an index within the list can name a pattern; anything else falls through to the fault
    // placed at the scanner as a whole.
    if (expression >= 0 && static_cast<size_t>(expression) < scanner.patterns.size()) {
      Fail(Item(json::Member(at, "patterns"), static_cast<size_t>(expression)),
           "Hyperscan refuses expression " + std::to_string(expression) + " (\"" +
               scanner.patterns[expression].expression + "\"): " + message);
    }
    Fail(at, "Hyperscan refuses the scanner: " + message);
  }
  char *serialized = nullptr;
  size_t serialized_length = 0;
  const hs_error_t serialize = hs_serialize_database(db, &serialized, &serialized_length);
  // The serialised stream is a separate allocation, so the database can go now, before the result
  // is tested, and is released on both outcomes.
  hs_free_database(db);
  if (serialize != HS_SUCCESS) Fail(at, "cannot serialise");
  // hs_serialize_database allocates with the library's default allocator, malloc.
  std::unique_ptr<char, decltype(&std::free)> owned(serialized, &std::free);
  // This is the space the database takes once laid out in memory, not the length of the serialised
  // stream, so it is what both the buffer and the returned string are measured by.
  size_t size = 0;
  if (hs_serialized_database_size(serialized, serialized_length, &size) != HS_SUCCESS) {
    Fail(at, "cannot size the image");
  }
  // std::aligned_alloc expects a multiple of the alignment, so the size is rounded up: 1000 bytes
  // become 1063 / 64 * 64 = 1024.
  const size_t buffer_size = (size + 63) / 64 * 64;
  std::unique_ptr<char, decltype(&std::free)> image(
      static_cast<char *>(std::aligned_alloc(64, buffer_size)), &std::free);
  if (!image) Fail(at, "out of memory");
  if (hs_deserialize_database_at(serialized, serialized_length,
                                 reinterpret_cast<hs_database_t *>(image.get())) != HS_SUCCESS) {
    Fail(at, "cannot lay out the image");
  }
  // Leaves out the rounding bytes at the end. The string itself need not be aligned, because the
  // bytecode offset was fixed when the image was laid out in the aligned buffer.
  return std::string(image.get(), size);
}

// The compiled form of a confirmation pattern, as pcre_compile leaves it in memory.
std::vector<unsigned char> CompilePattern(const CombinedConfirmation &c, const std::string &at) {
  // Turns the compiler's own exception into a fault with a place in the description, keeping the
  // reason and the offset within the regex.
  try {
    return CompilePcre(c.regex, c.options);
  } catch (const PcreError &e) {
    Fail(json::Member(at, "regex"), "regex \"" + c.regex + "\" does not compile: " + e.reason +
                                        " at offset " +
         std::to_string(e.offset));
  }
}

// =============================================================================================
// Layout
// =============================================================================================

class Layout {
 public:
  Layout(const CombinedDatabase &db, CombinedImage &image) : db_(db), image_(image) {
    // Must come before the conversion below, which would turn a negative count into a huge size_t.
    if (db.state_words < 0) Fail("/state_words", "negative");
    words_ = static_cast<size_t>(db.state_words);
    for (size_t i = 0; i < db.scanners.size(); ++i) {
      const CombinedScanner &s = db.scanners[i];
      // emplace does not replace an existing entry and returns false for it, so the fault is
      // placed at the later of two scanners with the same name. Unique names matter because links
      // are resolved by name alone.
      if (!scanner_index_.emplace(s.name, i).second) {
        Fail(Item("/scanners", i) + "/name", "scanner \"" + s.name + "\" defined twice");
      }
    }
  }

  // The order of the calls fixes the layout of the file. PutScanners has to be last, since it
  // resolves every link that the earlier steps recorded; a ScannerLink made after it would stay 0.
  void Build() {
    // The image must be empty here, so that this first allocation lands at offset 0; later writes
    // use bare offsetof values on that ground. The extra list slot stays 0 and ends the list:
    // three rules take four slots, 32 bytes.
    const uint64_t header = Allocate(kPdFunctionRulesOffset + 8 * (db_.function_rules.size() + 1));
    Put64(header + offsetof(pd_header, magic), db_.magic);
    Put64(header + offsetof(pd_header, format), db_.format);
    Put32(header + offsetof(pd_header, db_sig), static_cast<uint32_t>(db_.db_sig));
    Put32(header + offsetof(pd_header, state_words), static_cast<uint32_t>(db_.state_words));
    Put32(header + offsetof(pd_header, confirm_base), db_.confirm_base);

    if (db_.initial_state) {
      image_.initial_state = PutWords(*db_.initial_state, "/initial_state");
      Put64(offsetof(pd_header, initial_state), image_.initial_state);
    }
    PutConfirmations();
    for (size_t i = 0; i < db_.function_rules.size(); ++i) {
      const std::string at = Item("/function_rules", i);
      image_.function_rules.push_back(PutFunctionRule(db_.function_rules[i], at));
      Put64(kPdFunctionRulesOffset + 8 * i, image_.function_rules.back());
    }
    if (db_.mode_rule) image_.mode_rule = PutFunctionRule(*db_.mode_rule, "/mode_rule");
    if (db_.rinit_rule) image_.rinit_rule = PutFunctionRule(*db_.rinit_rule, "/rinit_rule");
    // An absent rule leaves its image offset at the initial 0, so writing it unconditionally gives
    // the none link.
    Put64(offsetof(pd_header, mode_rule), image_.mode_rule);
    Put64(offsetof(pd_header, rinit_rule), image_.rinit_rule);
    ScannerLink(offsetof(pd_header, exclude_scanner), db_.exclude_scanner, "/exclude_scanner");
    ScannerLink(offsetof(pd_header, domain_scanner), db_.domain_scanner, "/domain_scanner");
    PutScannerList();
    PutScanners();
  }

 private:
  // Pads the end of the image to the alignment, then appends size bytes: with 13 bytes present and
  // alignment 8, the block starts at 16. resize fills with zeros, which the layout relies on for
  // list ends, string ends, short masks and none links. Growth may move the buffer, so callers
  // keep offsets, never pointers into it.
  uint64_t Allocate(uint64_t size, uint64_t alignment = 8) {
    std::string &b = image_.bytes;
    b.resize((b.size() + alignment - 1) / alignment * alignment);
    const uint64_t at = b.size();
    b.resize(at + size);
    return at;
  }
  // No bounds check here, unlike CombinedImage::Put32: the caller must pass a place inside a block
  // it has already allocated.
  void Put32(uint64_t at, uint32_t v) { EncodeFixed32(image_.bytes.data() + at, v); }
  void Put64(uint64_t at, uint64_t v) { EncodeFixed64(image_.bytes.data() + at, v); }
  void PutBytes(uint64_t at, std::string_view bytes) {
    std::memcpy(image_.bytes.data() + at, bytes.data(), bytes.size());
  }
  void PutBytes(uint64_t at, const std::vector<unsigned char> &bytes) {
    std::memcpy(image_.bytes.data() + at, bytes.data(), bytes.size());
  }

  // An absent string gives 0, which cannot be mistaken for a real string because the header
  // occupies that offset. An empty string still takes one byte and has a nonzero offset. The
  // terminating NUL is the zero fill of the extra byte; alignment 1 packs strings tightly, and the
  // next aligned Allocate restores the padding.
  uint64_t PutString(const std::optional<std::string> &s) {
    if (!s) return 0;
    const uint64_t at = Allocate(s->size() + 1, 1);
    PutBytes(at, *s);
    return at;
  }

  // state_words words at `at`, from a mask or set of at most that many words.
  void FillWords(uint64_t at, const CombinedWords &words, const std::string &where) {
    // Length alone counts, even if the surplus words are zero. With state_words 2, a mask holding
    // bit 130 needs 3 words and is refused as covering bits 0 to 191. Shorter masks need no work,
    // as the rest of the block is already zero.
    if (words.size() > words_) {
      Fail(where, "needs " + std::to_string(words.size()) + " words of 64 bits (bits 0 to " +
                      std::to_string(64 * words.size() - 1) + "), more than \"state_words\" (" +
                      std::to_string(words_) + "): raise \"state_words\" to " +
                      std::to_string(words.size()));
    }
    for (size_t i = 0; i < words.size(); ++i) Put64(at + 8 * i, words[i]);
  }
  uint64_t PutWords(const CombinedWords &words, const std::string &where) {
    const uint64_t at = Allocate(8 * words_);
    FillWords(at, words, where);
    return at;
  }

  // The link at `at` to the scanner named `name`, written once the scanners are placed.
  void ScannerLink(uint64_t at, const std::optional<std::string> &name, const std::string &where) {
    // Nothing is recorded, so the zero already at that place remains as the none link.
    if (!name) return;
    // Checked now, while the referring field is known, so that the fault names it; this also
    // guarantees that the lookup in PutScanners finds every recorded name.
    if (!scanner_index_.contains(*name)) Fail(where, "unknown scanner \"" + *name + "\"");
    scanner_links_.emplace_back(at, *name);
  }

  void PutConfirmations() {
    if (db_.confirmations.empty()) return;
    // The whole table comes before its entries, so its cells are filled in one by one as the
    // entries are placed.
    image_.confirm_table = Allocate(8 * db_.confirmations.size());
    Put64(offsetof(pd_header, confirm_table), image_.confirm_table);
    for (size_t i = 0; i < db_.confirmations.size(); ++i) {
      const std::optional<CombinedConfirmation> &c = db_.confirmations[i];
      if (!c) {
        // The table cell stays 0, and the 0 pushed here keeps image_.confirmations at the same
        // indices as the table.
        image_.confirmations.push_back(0);
        continue;
      }
      const std::vector<unsigned char> pattern =
          CompilePattern(*c, Item("/confirmations", i));
      const uint64_t entry = Allocate(kPdConfirmPatternOffset + pattern.size());
      Put32(entry + offsetof(pd_confirm_entry, bit), c->bit);
      PutBytes(entry + kPdConfirmPatternOffset, pattern);
      if (c->match_limit || c->match_limit_recursion) {
        // Zeroing leaves the pointer members null, so no address of this process reaches the file.
        pcre_extra extra{};
        if (c->match_limit) {
          // PCRE looks at a limit only if its flag is set, so a limit that was not given must
          // leave its flag clear instead of being passed as 0.
          extra.flags |= PCRE_EXTRA_MATCH_LIMIT;
          extra.match_limit = *c->match_limit;
        }
        if (c->match_limit_recursion) {
          extra.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
          extra.match_limit_recursion = *c->match_limit_recursion;
        }
        const uint64_t extra_at = Allocate(sizeof extra);
        // Copied as raw bytes, so this block has the structure layout of the PCRE build used here,
        // whereas the other fields go through the fixed-width encoders.
        PutBytes(extra_at, std::string_view(reinterpret_cast<const char *>(&extra), sizeof extra));
        Put64(entry + offsetof(pd_confirm_entry, extra), extra_at);
      }
      Put64(image_.confirm_table + 8 * i, entry);
      image_.confirmations.push_back(entry);
    }
  }

  // Places one rule and everything it owns, and returns the rule's offset for the caller to link.
  // Function rules, mode_rule and rinit_rule all go through here; `at` serves only to place
  // faults.
  uint64_t PutFunctionRule(const CombinedFunctionRule &r, const std::string &at) {
    const size_t nf = r.filters.size();
    const size_t nc = r.chains.size();
    // The record and both lists form one block, each list with a spare zero slot as its end. With
    // two filters and one chain, the filters list takes 24 bytes, the chains list starts right
    // after it, and that one takes 16.
    const uint64_t rule = Allocate(kPdFiltersOffset + 8 * (nf + 1) + 8 * (nc + 1));
    const uint64_t chains = rule + kPdFiltersOffset + 8 * (nf + 1);
    image_.bytes[rule + offsetof(pd_function_rule, letter)] = static_cast<char>(r.letter);
    Put64(rule + offsetof(pd_function_rule, function_flags), r.function_flags);
    ScannerLink(rule + offsetof(pd_function_rule, flow_scanner), r.flow_scanner,
                at + "/flow_scanner");
    ScannerLink(rule + offsetof(pd_function_rule, param_scanner), r.param_scanner,
                at + "/param_scanner");
    ScannerLink(rule + offsetof(pd_function_rule, script_scanner), r.script_scanner,
                at + "/script_scanner");
    ScannerLink(rule + offsetof(pd_function_rule, param0_scanner), r.param0_scanner,
                at + "/param0_scanner");
    ScannerLink(rule + offsetof(pd_function_rule, param1_scanner), r.param1_scanner,
                at + "/param1_scanner");
    for (size_t i = 0; i < nf; ++i) {
      const CombinedFilter &f = r.filters[i];
      const uint64_t filter = Allocate(kPdFilterMaskOffset + 8 * words_);
      Put32(filter + offsetof(pd_filter, target_bit), static_cast<uint32_t>(f.target_bit));
      FillWords(filter + kPdFilterMaskOffset, f.mask, Item(at + "/filters", i) + "/mask");
      Put64(rule + kPdFiltersOffset + 8 * i, filter);
    }
    for (size_t i = 0; i < nc; ++i) {
      const CombinedChain &c = r.chains[i];
      // The record and its mask are one block; the mask has state_words words in every chain,
      // however short the mask in the model is.
      const uint64_t chain = Allocate(kPdChainMaskOffset + 8 * words_);
      Put32(chain + offsetof(pd_chain, chain_id), static_cast<uint32_t>(c.chain_id));
      Put32(chain + offsetof(pd_chain, chain_kind), static_cast<uint32_t>(c.chain_kind));
      Put32(chain + offsetof(pd_chain, chain_level), static_cast<uint32_t>(c.chain_level));
      FillWords(chain + kPdChainMaskOffset, c.mask, Item(at + "/chains", i) + "/mask");
      if (c.group) {
        const uint64_t group = Allocate(sizeof(pd_group));
        Put32(group + offsetof(pd_group, group_id), static_cast<uint32_t>(c.group->group_id));
        Put32(group + offsetof(pd_group, group_default),
              static_cast<uint32_t>(c.group->group_default));
        Put64(chain + offsetof(pd_chain, group), group);
      }
      // PutString may grow and move the buffer. That is harmless because Put64 gets an offset and
      // fetches the buffer's address only when it runs, after its arguments are evaluated.
      Put64(chain + offsetof(pd_chain, chain_name), PutString(c.chain_name));
      Put64(chains + 8 * i, chain);
    }
    Put64(rule + offsetof(pd_function_rule, name), PutString(r.name));
    return rule;
  }

  void PutScannerList() {
    // This flag takes precedence: names in scanner_list are ignored when it is set.
    if (db_.scanner_list_none) return;
    std::vector<std::string> names;
    if (db_.scanner_list) {
      names = *db_.scanner_list;
    } else {
      for (const CombinedScanner &s : db_.scanners) names.push_back(s.name);
    }
    image_.scanner_list = Allocate(8 * (names.size() + 1));
    Put64(offsetof(pd_header, scanner_list), image_.scanner_list);
    for (size_t i = 0; i < names.size(); ++i) {
      // Only records the links, since the scanners have no offsets yet. A name may appear more
      // than once; each slot then gets the same offset.
      ScannerLink(image_.scanner_list + 8 * i, names[i], Item("/scanner_list", i));
    }
  }

  // Works in two passes: every scanner is compiled, placed and noted by name, then the recorded
  // links are filled in. Scanners that nothing refers to are stored as well.
  void PutScanners() {
    for (size_t i = 0; i < db_.scanners.size(); ++i) {
      const CombinedScanner &s = db_.scanners[i];
      const std::string bytes = CompileScanner(s, Item("/scanners", i));
      // The alignment completes what CompileScanner prepared: at another offset the bytecode
      // inside the image would lose its own 64-byte alignment.
      const uint64_t at = Allocate(bytes.size(), 64);
      PutBytes(at, bytes);
      image_.scanners[s.name] = at;
      image_.scanner_sizes[s.name] = bytes.size();
    }
    for (const auto &[link, name] : scanner_links_) Put64(link, image_.scanners.at(name));
  }

  // Both references are borrowed, so the database and the image must outlive the Layout.
  const CombinedDatabase &db_;
  CombinedImage &image_;
  size_t words_ = 0;
  std::map<std::string, size_t> scanner_index_;
  // Pairs of the file offset to patch and the scanner name whose offset goes there, gathered by
  // ScannerLink.
  std::vector<std::pair<uint64_t, std::string>> scanner_links_;
};

}  // namespace

// =============================================================================================
// API
// =============================================================================================

CombinedWords CombinedBits(std::initializer_list<unsigned> bits) {
  // The same packing as the "bits" form in JSON: {0, 70} gives the words 1 and 64, since 70 is
  // position 6 of word 1. No bits give no words.
  CombinedWords words;
  for (const unsigned bit : bits) {
    if (words.size() <= bit / 64) words.resize(bit / 64 + 1);
    words[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  return words;
}

CombinedDatabase ReadCombinedDocument(const json::Json &doc, const std::string &at) {
  // The value passed in is read as the description itself; `at` is not looked up in it, but only
  // put in front of the places of faults.
  return ParseDocument(doc, at);
}

CombinedDatabase ParseCombinedDescription(std::string_view json_text) {
  return ReadCombinedDocument(json::Parse(json_text, "combined description"), "");
}

CombinedDatabase ReadCombinedDescription(const std::string &path) {
  return ParseCombinedDescription(ReadFile(path));
}

void CombinedImage::Truncate(uint64_t length) {
  // A longer length would make resize append zeros instead of cutting.
  if (length > bytes.size()) Fail("Truncate: longer than the file");
  // Only the bytes change: recorded offsets and sizes stay as they were and may now lie beyond the
  // end.
  bytes.resize(length);
}

void CombinedImage::Put32(uint64_t offset, uint32_t value) {
  // The first test keeps the subtraction from wrapping, and subtracting avoids the overflow that
  // offset + 4 could have. In a 10-byte image, offset 6 is the last one accepted.
  if (offset > bytes.size() || bytes.size() - offset < 4) Fail("Put32: outside the file");
  EncodeFixed32(bytes.data() + offset, value);
}

void CombinedImage::Put64(uint64_t offset, uint64_t value) {
  if (offset > bytes.size() || bytes.size() - offset < 8) Fail("Put64: outside the file");
  EncodeFixed64(bytes.data() + offset, value);
}

void CombinedImage::CorruptScanner(const std::string &name) {
  const auto it = scanners.find(name);
  if (it == scanners.end()) Fail("CorruptScanner: unknown scanner \"" + name + "\"");
  const char *image = bytes.data() + it->second;
  // The position and length of the bytecode are read from the image's own header; the position
  // counts from the start of the image, hence the scanner's offset is added again below.
  const uint64_t bytecode = DecodeFixed32(image + kHsImageBytecodeOffset);
  const uint64_t length = DecodeFixed32(image + kHsImageLengthOffset);
  // XOR with a nonzero value is certain to change the byte, whatever it held. A second call for
  // the same scanner restores it.
  bytes[it->second + bytecode + length / 2] ^= 0x20;
}

void CombinedImage::Write(const std::string &path) const {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, for which there is no directory to create. Directories
  // that already exist are not an error.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  WriteFile(path, bytes);
}

CombinedFunctionRule MakeFunctionRule(const char *name, int8_t letter, uint64_t flags) {
  CombinedFunctionRule r;
  // A std::string must not be assigned from a null pointer, so null leaves the name absent.
  if (name != nullptr) r.name = name;
  r.letter = letter;
  r.function_flags = flags;
  return r;
}

CombinedFilter MakeFilter(int32_t target_bit, CombinedWords mask) {
  CombinedFilter f;
  f.target_bit = target_bit;
  f.mask = std::move(mask);
  return f;
}

CombinedImage BuildCombinedImage(const CombinedDatabase &db) {
  CombinedImage image;
  // Layout starts from the fresh, empty image it needs. If anything throws, the partly filled
  // image is dropped and the caller gets none.
  Layout(db, image).Build();
  return image;
}

void WriteCombinedDatabase(const CombinedDatabase &db, const std::string &path) {
  // The image is complete before the file is touched, so a faulty description or pattern leaves an
  // existing file at the path unchanged.
  BuildCombinedImage(db).Write(path);
}

}  // namespace zelt::rules
