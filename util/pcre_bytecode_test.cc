#include "util/pcre_bytecode.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "rules/compiled_pcre.h"
#include "testing/pcre_corpus.h"
#include "util/compiled_pattern.h"

namespace zelt {
namespace {

using rules::CompileAndStudyPcre;
using rules::CompilePcre;
using testing::DescribeCorpusEntry;
using testing::PcreCorpus;
using Bytes = std::vector<unsigned char>;

// ---- helpers --------------------------------------------------------------------------------

// Opcodes of the release described, as the cases below name them.
enum : uint8_t {
  kEnd = 0,
  kProp = 16,
  kChar = 29,
  kTypeStar = 85,
  kClass = 110,
  kXClass = 112,
  kRef = 113,
  kDnRef = 115,
  kRecurse = 117,
  kAlt = 119,
  kKet = 120,
  kKetRPos = 123,
  kAssert = 125,
  kBra = 131,
  kCBra = 133,
  kCBraPos = 134,
  kCond = 135,
  kCRef = 141,
  kBraZero = 146,
  kBraPosZero = 148,
  kMark = 149,
};

const char *FaultName(const Bytes &b) { return BytecodeFaultName(CheckPcreBytecode(b.data(), b.size())); }

uint16_t Field16(const Bytes &b, size_t at) {
  uint16_t v;
  std::memcpy(&v, &b[at], 2);
  return v;
}
void Put16(Bytes &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
uint32_t Field32(const Bytes &b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// Offset of the bytecode: after the 64-byte header and the name table.
size_t CodeAt(const Bytes &b) { return 64 + size_t{Field16(b, 36)} * Field16(b, 38); }

// Links and 16-bit operands are stored most-significant byte first.
uint32_t Get(const Bytes &b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }
void Set(Bytes &b, size_t at, uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

// The offset (from the pattern's start) of the only place in the bytecode where `bytes`
// occur; the test fails when there is none or more than one.
size_t Find(const Bytes &b, std::initializer_list<int> bytes) {
  const std::vector<unsigned char> needle(bytes.begin(), bytes.end());
  size_t found = 0;
  int count = 0;
  for (size_t at = CodeAt(b); at + needle.size() <= b.size(); ++at) {
    if (std::memcmp(&b[at], needle.data(), needle.size()) == 0) {
      found = at;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "byte sequence found " << count << " times";
  return found;
}

// The recorded size cut to `size`, and the buffer with it.
void Cut(Bytes &b, size_t size) {
  Put32(b, 4, static_cast<uint32_t>(size));
  b.resize(size);
}

// ---- real patterns --------------------------------------------------------------------------

TEST(PcreBytecodeTest, TheLinkedLibraryIsTheBuildDescribed) {
  EXPECT_TRUE(PcreBuildIsDescribed());
}

TEST(PcreBytecodeTest, AcceptsEveryPatternTheLibraryCompiles) {
  for (const auto &entry : PcreCorpus()) {
    const Bytes code = CompilePcre(entry.regex, entry.options);
    EXPECT_STREQ(FaultName(code), "none") << DescribeCorpusEntry(entry);
    EXPECT_TRUE(CompiledPatternFits(code.data(), code.size())) << DescribeCorpusEntry(entry);
  }
}

// The corpus passes every opcode the release has, but those pcre_compile never leaves in a
// compiled pattern: the acceptance test above then speaks for each opcode's checks.
TEST(PcreBytecodeTest, TheCorpusExercisesEveryOpcode) {
  OpcodeSet seen;
  for (const auto &entry : PcreCorpus()) {
    const Bytes code = CompilePcre(entry.regex, entry.options);
    ASSERT_EQ(CheckPcreBytecode(code.data(), code.size(), &seen), BytecodeFault::kNone);
  }
  std::string missing;
  for (unsigned op = 0; op < kPcreOpcodeCount; ++op) {
    if (!seen.Has(op)) missing += " " + std::to_string(op);
  }
  EXPECT_EQ(missing, "");
}

// ---- one case per check ---------------------------------------------------------------------

struct FaultCase {
  const char *what;
  const char *regex;
  int options;
  std::function<void(Bytes &)> damage;
  BytecodeFault expected;
};

TEST(PcreBytecodeTest, EachCheckRefusesItsFault) {
  const FaultCase cases[] = {
      // Header fields pcre_exec trusts.
      {"an option pcre_compile never records", "abc", 0,
       [](Bytes &b) { Put32(b, 8, Field32(b, 8) | PCRE_NOTEMPTY_ATSTART); },
       BytecodeFault::kHeader},
      {"not compiled for 8-bit units", "abc", 0,
       [](Bytes &b) { Put32(b, 12, (Field32(b, 12) & ~1u) | 2u); }, BytecodeFault::kHeader},
      {"an unknown private flag", "abc", 0,
       [](Bytes &b) { Put32(b, 12, Field32(b, 12) | 0x10000); }, BytecodeFault::kHeader},
      {"a first character beyond a byte", "abc", 0,
       [](Bytes &b) { Put16(b, 24, 0x161); }, BytecodeFault::kHeader},
      {"a back reference above the groups", "(a)\\1", 0, [](Bytes &b) { Put16(b, 32, 2); },
       BytecodeFault::kHeader},
      {"a name for a group that does not exist", "(?<n>a)", 0,
       [](Bytes &b) { Set(b, 64, 2); }, BytecodeFault::kNameTable},
      {"a name without its NUL", "(?<n>a)", 0,
       [](Bytes &b) { std::memset(&b[66], 'n', Field16(b, 36) - 2); },
       BytecodeFault::kNameTable},
      // Opcodes and their operands.
      {"a byte that is no opcode", "abc", 0, [](Bytes &b) { b[Find(b, {kChar, 'b'})] = 200; },
       BytecodeFault::kOpcode},
      {"a UTF-8 character with a bad continuation byte", "\\x{100}", PCRE_UTF8,
       [](Bytes &b) { b[Find(b, {kChar, 0xC4, 0x80}) + 2] = 'A'; },
       BytecodeFault::kCharacter},
      {"a character above U+10FFFF", "\\x{10FFFF}", PCRE_UTF8 | PCRE_CASELESS,
       [](Bytes &b) { b[Find(b, {0xF4, 0x8F, 0xBF, 0xBF}) + 1] = 0x90; },
       BytecodeFault::kCharacter},
      {"a type repeat of no type", "\\d*\\d", 0,
       [](Bytes &b) { b[Find(b, {kTypeStar, 7}) + 1] = 30; }, BytecodeFault::kCharType},
      {"PT_CLIST into the middle of a caseless set", "k", PCRE_UTF8 | PCRE_CASELESS,
       [](Bytes &b) { b[Find(b, {kProp, 9}) + 2] += 1; }, BytecodeFault::kProperty},
      {"PT_CLIST past the caseless sets", "k", PCRE_UTF8 | PCRE_CASELESS,
       [](Bytes &b) { b[Find(b, {kProp, 9}) + 2] = 200; }, BytecodeFault::kProperty},
      {"a property type out of range", "\\p{Lu}", PCRE_UTF8,
       [](Bytes &b) { b[Find(b, {kProp, 3}) + 1] = 11; }, BytecodeFault::kProperty},
      {"a general category out of range", "\\p{L}", PCRE_UTF8,
       [](Bytes &b) { b[Find(b, {kProp, 2}) + 2] = 7; }, BytecodeFault::kProperty},
      {"an extended class item of no kind", "[\\x{100}-\\x{200}]", PCRE_UTF8,
       [](Bytes &b) { b[Find(b, {2, 0xC4, 0x80, 0xC8, 0x80})] = 9; }, BytecodeFault::kClass},
      {"an extended class one byte longer than its items", "[\\x{100}-\\x{200}]a",
       PCRE_UTF8,
       [](Bytes &b) {
         const size_t at = Find(b, {kXClass});
         Set(b, at + 1, Get(b, at + 1) + 1);
       },
       BytecodeFault::kClass},
      {"a mark name without its NUL", "(*MARK:xy)a", 0,
       [](Bytes &b) { b[Find(b, {kMark, 2, 'x', 'y', 0}) + 4] = 'z'; },
       BytecodeFault::kVerbName},
      // Bracket structure.
      {"an ALT link one past the next ALT", "ab|cd|ef", 0,
       [](Bytes &b) {
         const size_t at = Find(b, {kAlt, 0, 7, kChar, 'c'});
         Set(b, at + 1, 8);
       },
       BytecodeFault::kLink},
      {"a group link one past its KET", "x(?:ab)y", 0,
       [](Bytes &b) {
         const size_t at = Find(b, {kBra, 0, 7, kChar, 'a'});
         Set(b, at + 1, 8);
       },
       BytecodeFault::kLink},
      {"a KET link one short of its opener", "x(?:ab)y", 0,
       [](Bytes &b) { b[Find(b, {kKet, 0, 7, kChar, 'y'}) + 2] = 6; },
       BytecodeFault::kKetLink},
      {"a possessive group closed by a plain KET", "(ab)*+c", 0,
       [](Bytes &b) { b[Find(b, {kKetRPos})] = kKet; }, BytecodeFault::kKetLink},
      {"a plain group closed by KETRPOS", "x(?:ab)y", 0,
       [](Bytes &b) { b[Find(b, {kKet, 0, 7, kChar, 'y'})] = kKetRPos; },
       BytecodeFault::kKetLink},
      {"no outer BRA", "abc", 0, [](Bytes &b) { b[CodeAt(b)] = kCBra; },
       BytecodeFault::kUnbalanced},
      {"code after the outer group", "abc", 0,
       [](Bytes &b) {
         const size_t end = Find(b, {kKet, 0, 9, kEnd}) + 3;
         b[end] = kChar;
         b.push_back(kEnd);
         Put32(b, 4, static_cast<uint32_t>(b.size()));
       },
       BytecodeFault::kUnbalanced},
      {"a recursion into the middle of an opener", "(a)(?1)", 0,
       [](Bytes &b) {
         const size_t at = Find(b, {kRecurse});
         Set(b, at + 1, Get(b, at + 1) + 1);
       },
       BytecodeFault::kRecurseTarget},
      {"a recursion to a group that captures nothing", "x(?:a)(a)(?1)", 0,
       [](Bytes &b) { Set(b, Find(b, {kRecurse}) + 1, 5); }, BytecodeFault::kRecurseTarget},
      {"a forward recursion to a character", "(?1)x(a)", 0,
       [](Bytes &b) {
         const size_t at = Find(b, {kRecurse});
         Set(b, at + 1, static_cast<uint32_t>(Find(b, {kChar, 'x'}) - CodeAt(b)));
       },
       BytecodeFault::kRecurseTarget},
      {"BRAZERO before a character", "ab", 0,
       [](Bytes &b) { b[Find(b, {kChar, 'a'})] = kBraZero; }, BytecodeFault::kZeroRepeat},
      {"BRAPOSZERO before a group that is not possessive", "(ab)?c", 0,
       [](Bytes &b) { b[Find(b, {kBraZero, kCBra})] = kBraPosZero; },
       BytecodeFault::kZeroRepeat},
      {"a conditional group without a condition", "(a)?(?(1)b|c)", 0,
       [](Bytes &b) {
         const size_t at = Find(b, {kCRef, 0, 1});
         b[at] = kChar;
         b[at + 1] = 'q';
         b[at + 2] = kChar;  // CHAR 'q' CHAR 'b': same length
       },
       BytecodeFault::kCondition},
      {"a conditional group of three branches", "(?:(?=x)b|c|d)", 0,
       [](Bytes &b) { b[Find(b, {kBra, 0, 13, kAssert})] = kCond; },
       BytecodeFault::kCondition},
      {"a capture number above top_bracket", "(a)b", 0,
       [](Bytes &b) { Set(b, Find(b, {kCBra, 0, 7, 0, 1}) + 3, 2); },
       BytecodeFault::kGroupNumber},
      {"a back reference to a group that does not exist", "(a)\\1", 0,
       [](Bytes &b) { Set(b, Find(b, {kRef, 0, 1}) + 1, 2); }, BytecodeFault::kGroupNumber},
      // pcre_exec sizes the output vector by top_backref and reads it at an unset reference.
      {"a back reference above top_backref to a group that exists",
       "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\\1", 0,
       [](Bytes &b) { Set(b, Find(b, {kRef, 0, 1}) + 1, 12); }, BytecodeFault::kGroupNumber},
      {"a duplicate-name reference to a group above top_backref",
       "(?<n>a)|(?<n>b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)\\k<n>", PCRE_DUPNAMES,
       [](Bytes &b) { Set(b, 64, 13); }, BytecodeFault::kGroupNumber},  // the first name entry
      {"a duplicate-name reference past the name table", "(?<n>a)|(?<n>b)\\k<n>",
       PCRE_DUPNAMES, [](Bytes &b) { Set(b, Find(b, {kDnRef, 0, 0, 0, 2}) + 3, 3); },
       BytecodeFault::kNameIndex},
      // Extent.
      {"an opcode cut by the recorded size", "abc", 0,
       [](Bytes &b) { Cut(b, Find(b, {kKet, 0, 9, kEnd}) + 2); }, BytecodeFault::kTruncated},
      {"no OP_END before the recorded size", "abc", 0,
       [](Bytes &b) { Cut(b, Find(b, {kKet, 0, 9, kEnd}) + 3); }, BytecodeFault::kEnd},
  };
  for (const FaultCase &c : cases) {
    Bytes b = CompilePcre(c.regex, c.options);
    ASSERT_STREQ(FaultName(b), "none") << c.what;
    c.damage(b);
    EXPECT_STREQ(FaultName(b), BytecodeFaultName(c.expected)) << c.what;
    EXPECT_FALSE(CompiledPatternFits(b.data(), b.size())) << c.what;
  }
}

// Groups nested deeper than the code could hold with their KETs, and more code than links
// span, are refused before any of it is walked past its room.
TEST(PcreBytecodeTest, RefusesNestsAndSizesNoCompiledPatternHas) {
  Bytes nest = CompilePcre("a");
  nest.resize(CodeAt(nest));
  const int kOpeners = 600;
  for (int i = 0; i < kOpeners; ++i) {
    nest.push_back(kBra);
    nest.push_back(0xFF);
    nest.push_back(0xF0);
  }
  nest.push_back(kEnd);
  Put32(nest, 4, static_cast<uint32_t>(nest.size()));
  EXPECT_STREQ(FaultName(nest), "nesting");

  Bytes huge = CompilePcre("a");
  huge.resize(CodeAt(huge) + (size_t{1} << 16) + 1, kChar);
  Put32(huge, 4, static_cast<uint32_t>(huge.size()));
  EXPECT_STREQ(FaultName(huge), "size");
}

// Opcodes of fixed length (characters of one byte among them) are passed on their length
// alone, from a table or a test of their bytes, each checked against what is left of the code:
// a cut anywhere in such code is refused, as truncated inside an opcode (inside a class's map
// too) and as missing its end between two.
TEST(PcreBytecodeTest, EveryCutOfFixedLengthCodeIsTruncatedOrMissesItsEnd) {
  for (int options : {0, PCRE_UTF8}) {
    const Bytes good = CompilePcre("x[^/]abcdefghijklmqrstuvwxyz[a-f]9", options);
    ASSERT_STREQ(FaultName(good), "none");
    const size_t class_at = Find(good, {kClass});
    int truncated = 0;
    int ends = 0;
    for (size_t size = CodeAt(good) + 1; size < good.size(); ++size) {
      Bytes b = good;
      Cut(b, size);
      const std::string fault = FaultName(b);
      if (size > class_at && size <= class_at + 32) {
        EXPECT_EQ(fault, "truncated") << "cut at " << size << " options " << options;
      }
      EXPECT_TRUE(fault == "truncated" || fault == "end")
          << fault << " for a cut at " << size << " options " << options;
      truncated += fault == "truncated";
      ends += fault == "end";
    }
    EXPECT_GT(truncated, 32);
    EXPECT_GT(ends, 20);
  }
}

// A UTF-8 pattern cut inside its last character, of each length: the character does not fit in
// what is left of the code, so it is refused as a character, never read past the cut.
TEST(PcreBytecodeTest, AUtf8PatternCutInsideItsLastCharacterIsRefused) {
  struct Case {
    const char *regex;
    std::initializer_list<int> encoded;  // the last character's opcode and bytes
  };
  const Case cases[] = {
      {"ab\\x{100}", {kChar, 0xC4, 0x80}},
      {"ab\\x{800}", {kChar, 0xE0, 0xA0, 0x80}},
      {"ab\\x{10000}", {kChar, 0xF0, 0x90, 0x80, 0x80}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.regex);
    const Bytes good = CompilePcre(c.regex, PCRE_UTF8);
    ASSERT_STREQ(FaultName(good), "none");
    const size_t at = Find(good, c.encoded);
    // Cuts that leave the opcode and 1 to all but one of the character's bytes.
    for (size_t kept = 1; kept + 1 < c.encoded.size(); ++kept) {
      Bytes b = good;
      Cut(b, at + 1 + kept);
      EXPECT_STREQ(FaultName(b), "character") << kept << " bytes of the character kept";
    }
  }
}

TEST(PcreBytecodeTest, StudyDataOfTheLibraryFitsAndDamagedBlocksDoNot) {
  const rules::CompiledPcre studied = CompileAndStudyPcre("ab+c|d");
  ASSERT_TRUE(studied.study.has_value());
  Bytes study = *studied.study;
  ASSERT_EQ(study.size(), kStudyDataSize);
  EXPECT_TRUE(StudyDataFits(study.data()));
  Bytes wrong_size = study;
  Put32(wrong_size, 0, 48);
  EXPECT_FALSE(StudyDataFits(wrong_size.data()));
  Bytes other_order = study;
  for (size_t at : {size_t{0}, size_t{4}}) Put32(other_order, at, __builtin_bswap32(Field32(study, at)));
  EXPECT_TRUE(StudyDataFits(other_order.data()));
  Bytes unknown_flag = study;
  Put32(unknown_flag, 4, Field32(study, 4) | 4);
  EXPECT_FALSE(StudyDataFits(unknown_flag.data()));
}

// ---- damaged bytecode -----------------------------------------------------------------------

// Patterns whose every byte is damaged below.
const char *const kDamaged[] = {
    "^(?:ab|c[d-f]+)\\d{2,4}(x)?\\1$",
    "(?<n>a(?&n)?b)(?(1)c|d)(*MARK:m)(?=e)",
    "[\\x{100}-\\x{2000}\\p{L}]+(?i)\\x{3a3}k",
    "(a|b)*+(?>c+)(?<=\\d\\d)(*SKIP)z|y(?R)?",
};

// Every damaged copy is refused, or accepted and then matched without reading outside it
// (the sanitizer build judges that) and within the limits.
void MatchWhenAccepted(const Bytes &b, int *accepted) {
  if (!CompiledPatternFits(b.data(), b.size())) return;
  ++*accepted;
  for (const char *subject : {"abdd12x", "cdef1234", "aab", "\xC4\x80\xCE\xA3k", "abcz",
                              "", "yyyyyy", "12zz"}) {
    LimitedPatternMatches(b.data(), nullptr, subject, static_cast<int>(std::strlen(subject)),
                          0);
    LimitedPatternMatches(b.data(), nullptr, subject, static_cast<int>(std::strlen(subject)),
                          PCRE_ANCHORED);
  }
}

TEST(PcreBytecodeTest, DamagedCopiesAreRefusedOrMatchSafely) {
  for (const char *regex : kDamaged) {
    const Bytes good = CompilePcre(regex, PCRE_UTF8);
    ASSERT_STREQ(FaultName(good), "none") << regex;
    int accepted = 0;
    int copies = 0;
    for (size_t at = CodeAt(good); at < good.size(); ++at) {
      // Flipped bits and bytes.
      for (unsigned mask : {0x01u, 0x02u, 0x04u, 0x10u, 0x40u, 0x80u, 0xFFu}) {
        Bytes b = good;
        b[at] ^= static_cast<unsigned char>(mask);
        MatchWhenAccepted(b, &accepted);
        ++copies;
      }
      // Links and 16-bit operands shifted by one either way.
      if (at + 1 < good.size()) {
        for (int delta : {-1, 1}) {
          Bytes b = good;
          Set(b, at, (Get(b, at) + delta) & 0xFFFF);
          MatchWhenAccepted(b, &accepted);
          ++copies;
        }
      }
    }
    // Cut anywhere after the header.
    for (size_t size = CodeAt(good) + 1; size < good.size(); ++size) {
      Bytes b = good;
      Cut(b, size);
      MatchWhenAccepted(b, &accepted);
      ++copies;
    }
    // Most damage is caught; the rest (a changed character, a class bit) is valid bytecode.
    EXPECT_LT(accepted, copies) << regex;
  }
}

}  // namespace
}  // namespace zelt
