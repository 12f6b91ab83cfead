#include "util/pcre_bytecode.h"

#include <pcre.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/coding.h"

namespace zelt {
namespace {

// =============================================================================================
// The build described
// =============================================================================================
//
// Everything below describes the bytecode of PCRE 8.39 built for 8-bit code units with
// LINK_SIZE 2 (links and 16-bit operands stored most-significant byte first), UTF-8 and
// Unicode property support: the opcode numbering of that release, each opcode's length and
// which operands pcre_exec reads.

constexpr const char kDescribedVersion[] = "8.39 ";
constexpr int kLinkSize = 2;
constexpr int kImm2Size = 2;

// Header fields read here (host byte order; the layout of CompiledPatternFits's table).
constexpr size_t kOptionsAt = 8;
constexpr size_t kFlagsAt = 12;
constexpr size_t kFirstCharAt = 24;
constexpr size_t kReqCharAt = 26;
constexpr size_t kTopBracketAt = 30;
constexpr size_t kTopBackrefAt = 32;
constexpr size_t kNameTableOffsetAt = 34;
constexpr size_t kNameEntrySizeAt = 36;
constexpr size_t kNameCountAt = 38;

// Private header flags of that release.
constexpr uint32_t kFlagMode8 = 0x0001;
constexpr uint32_t kFlagFirstSet = 0x0010;
constexpr uint32_t kFlagReqSet = 0x0040;
constexpr uint32_t kKnownFlags = 0x0001 | 0x0010 | 0x0020 | 0x0040 | 0x0080 | 0x0100 | 0x0200 |
                                 0x0400 | 0x0800 | 0x1000 | 0x2000 | 0x4000 | 0x8000;

// The options pcre_compile records (its public compile options).
constexpr uint32_t kCompileOptions =
    PCRE_CASELESS | PCRE_EXTENDED | PCRE_ANCHORED | PCRE_MULTILINE | PCRE_DOTALL |
    PCRE_DOLLAR_ENDONLY | PCRE_EXTRA | PCRE_UNGREEDY | PCRE_UTF8 | PCRE_NO_AUTO_CAPTURE |
    PCRE_NO_AUTO_POSSESS | PCRE_NO_UTF8_CHECK | PCRE_AUTO_CALLOUT | PCRE_FIRSTLINE |
    PCRE_DUPNAMES | PCRE_NEWLINE_CR | PCRE_NEWLINE_LF | PCRE_NEWLINE_ANY |
    PCRE_NEWLINE_ANYCRLF | PCRE_BSR_ANYCRLF | PCRE_BSR_UNICODE | PCRE_JAVASCRIPT_COMPAT |
    PCRE_UCP | PCRE_NO_START_OPTIMIZE | PCRE_NEVER_UTF;

// The largest bytecode LINK_SIZE 2 allows (pcre_compile refuses a longer one).
constexpr uint64_t kMaxCode = uint64_t{1} << 16;

// Opcodes this file names (the numbering of the release described).
enum Op : uint8_t {
  kOpEnd = 0,
  kOpNotDigit = 6,    // first character type a type repeat may name
  kOpNotProp = 15,
  kOpProp = 16,
  kOpExtUni = 22,     // last character type
  kOpChar = 29,       // CHAR CHARI NOT NOTI: one character each
  kOpNotI = 32,
  kOpXClass = 112,
  kOpCallout = 118,
  kOpKetRPos = 123,
  kOpAssert = 125,
  kOpAssertBackNot = 128,
  kOpBra = 131,
  kOpBraPos = 132,
  kOpCBra = 133,
  kOpCBraPos = 134,
  kOpCond = 135,
  kOpSBraPos = 137,
  kOpSCBra = 138,
  kOpSCBraPos = 139,
  kOpSCond = 140,
  kOpCRef = 141,
  kOpDnCRef = 142,
  kOpRRef = 143,
  kOpDnRRef = 144,
  kOpDef = 145,
  kOpBraZero = 146,
  kOpFail = 157,
  kOpCount = 162,     // opcodes 0 to 161
};
static_assert(kOpCount == kPcreOpcodeCount);

// What follows an opcode, as pcre_exec reads it.
enum class Operands : uint8_t {
  kFixed,           // nothing it uses as an index or length (lengths of the table only)
  kChar,            // one character (UTF-8 in UTF mode)
  kCountChar,       // a 16-bit count, then one character
  kType,            // a character type; PROP/NOTPROP types carry two more bytes
  kCountType,       // a 16-bit count, then a character type
  kProperty,        // property type and value
  kXClass,          // link-sized length of the whole item, flags, optional map, items
  kGroupNumber,     // a 16-bit group number (CREF, CLOSE)
  kBackReference,   // a 16-bit group number that pcre_exec reads the output vector at (REF)
  kRecursionNumber, // RREF: a group number or 0xFFFF for "any recursion"
  kNameRange,       // 16-bit first name-table index, 16-bit count (DNCREF, DNRREF)
  kNameReferences,  // a name range whose groups pcre_exec reads the output vector at (DNREF)
  kRecurse,         // a link from the start of the code
  kAlt,             // a link to the next ALT or KET of the group
  kKet,             // a link back to the group's opener
  kOpener,          // a link to the group's first ALT or its KET
  kCapture,         // an opener's link, then its 16-bit group number
  kZero,            // the group that follows may be skipped
  kPosZero,         // the possessive group that follows may be skipped
  kName,            // a length byte, that many name bytes and a NUL
  kEnd,
};

struct OpcodeLayout {
  uint8_t length;  // bytes before any variable part
  Operands operands;
};

// One row per run of consecutive opcodes with the same layout.
struct LayoutRun {
  uint8_t first;
  uint8_t last;
  OpcodeLayout layout;
};

constexpr LayoutRun kLayoutRuns[] = {
    {0, 0, {1, Operands::kEnd}},
    {1, 14, {1, Operands::kFixed}},           // assertions of position, types, any
    {15, 16, {3, Operands::kProperty}},       // \P \p
    {17, 28, {1, Operands::kFixed}},          // \R \H \h \V \v \X \Z \z $ ^
    {29, 32, {1, Operands::kChar}},           // CHAR CHARI NOT NOTI
    // Single-character repeats, in four sets of 13: * *? + +? ? ??, upto minupto exact,
    // *+ ++ ?+, upto+ (caseful, caseless, negated caseful, negated caseless).
    {33, 38, {1, Operands::kChar}},
    {39, 41, {3, Operands::kCountChar}},
    {42, 44, {1, Operands::kChar}},
    {45, 45, {3, Operands::kCountChar}},
    {46, 51, {1, Operands::kChar}},
    {52, 54, {3, Operands::kCountChar}},
    {55, 57, {1, Operands::kChar}},
    {58, 58, {3, Operands::kCountChar}},
    {59, 64, {1, Operands::kChar}},
    {65, 67, {3, Operands::kCountChar}},
    {68, 70, {1, Operands::kChar}},
    {71, 71, {3, Operands::kCountChar}},
    {72, 77, {1, Operands::kChar}},
    {78, 80, {3, Operands::kCountChar}},
    {81, 83, {1, Operands::kChar}},
    {84, 84, {3, Operands::kCountChar}},
    // Character-type repeats, the same shape.
    {85, 90, {1, Operands::kType}},
    {91, 93, {3, Operands::kCountType}},
    {94, 96, {1, Operands::kType}},
    {97, 97, {3, Operands::kCountType}},
    // Class and back-reference repeats; the ranges carry a minimum and a maximum.
    {98, 103, {1, Operands::kFixed}},
    {104, 105, {5, Operands::kFixed}},
    {106, 108, {1, Operands::kFixed}},
    {109, 109, {5, Operands::kFixed}},
    {110, 111, {33, Operands::kFixed}},       // CLASS NCLASS: a 32-byte map
    {112, 112, {1 + kLinkSize, Operands::kXClass}},
    {113, 114, {3, Operands::kBackReference}},  // REF REFI
    {115, 116, {5, Operands::kNameReferences}},  // DNREF DNREFI
    {117, 117, {3, Operands::kRecurse}},
    {118, 118, {2 + 2 * kLinkSize, Operands::kFixed}},  // CALLOUT: number, offset, length
    {119, 119, {3, Operands::kAlt}},
    {120, 123, {3, Operands::kKet}},          // KET KETRMAX KETRMIN KETRPOS
    {124, 124, {3, Operands::kFixed}},        // REVERSE: a count of characters
    {125, 132, {3, Operands::kOpener}},       // assertions, ONCE ONCE_NC BRA BRAPOS
    {133, 134, {5, Operands::kCapture}},      // CBRA CBRAPOS
    {135, 137, {3, Operands::kOpener}},       // COND SBRA SBRAPOS
    {138, 139, {5, Operands::kCapture}},      // SCBRA SCBRAPOS
    {140, 140, {3, Operands::kOpener}},       // SCOND
    {141, 141, {3, Operands::kGroupNumber}},  // CREF
    {142, 142, {5, Operands::kNameRange}},    // DNCREF
    {143, 143, {3, Operands::kRecursionNumber}},
    {144, 144, {5, Operands::kNameRange}},    // DNRREF
    {145, 145, {1, Operands::kFixed}},        // DEF
    {146, 147, {1, Operands::kZero}},         // BRAZERO BRAMINZERO
    {148, 148, {1, Operands::kPosZero}},
    {149, 149, {3, Operands::kName}},         // MARK
    {150, 150, {1, Operands::kFixed}},        // PRUNE
    {151, 151, {3, Operands::kName}},         // PRUNE_ARG
    {152, 152, {1, Operands::kFixed}},        // SKIP
    {153, 153, {3, Operands::kName}},         // SKIP_ARG
    {154, 154, {1, Operands::kFixed}},        // THEN
    {155, 155, {3, Operands::kName}},         // THEN_ARG
    {156, 159, {1, Operands::kFixed}},        // COMMIT FAIL ACCEPT ASSERT_ACCEPT
    {160, 160, {3, Operands::kGroupNumber}},  // CLOSE
    {161, 161, {1, Operands::kZero}},         // SKIPZERO
};

struct OpcodeTable {
  OpcodeLayout rows[kOpCount];
};

// The runs cover every opcode once, in order.
constexpr bool RunsCoverEveryOpcode() {
  int expected = 0;
  for (const LayoutRun &run : kLayoutRuns) {
    if (run.first != expected || run.last < run.first) return false;
    expected = run.last + 1;
  }
  return expected == kOpCount;
}
static_assert(RunsCoverEveryOpcode());

constexpr OpcodeTable MakeOpcodeTable() {
  OpcodeTable t{};
  for (const LayoutRun &run : kLayoutRuns) {
    for (int op = run.first; op <= run.last; ++op) t.rows[op] = run.layout;
  }
  return t;
}

constexpr OpcodeTable kOpcodes = MakeOpcodeTable();

// For each byte at an opcode position, the whole length of the opcode when that length is all
// the walk checks of it, 0 when it needs more (operands to read, a group to follow, OP_END, a
// byte that is no opcode). Row 0 is for patterns outside UTF mode, where a character is one
// byte, so that a character opcode and a counted one have a fixed length too; row 1 for UTF
// mode.
struct FixedLengthTable {
  uint8_t length[2][256];
};

constexpr FixedLengthTable MakeFixedLengthTable() {
  FixedLengthTable t{};
  for (int op = 0; op < kOpCount; ++op) {
    const OpcodeLayout layout = kOpcodes.rows[op];
    if (layout.operands == Operands::kFixed) {
      t.length[0][op] = layout.length;
      t.length[1][op] = layout.length;
    } else if (layout.operands == Operands::kChar || layout.operands == Operands::kCountChar) {
      t.length[0][op] = layout.length + 1;
    }
  }
  return t;
}

constexpr FixedLengthTable kFixedLengths = MakeFixedLengthTable();

// CHAR CHARI NOT NOTI: an opcode byte and one character, which the walk passes without the
// table when the character is a single byte in either mode (below 0x80).
constexpr bool CharOpcodesAreOneCharacter() {
  for (int op = kOpChar; op <= kOpNotI; ++op) {
    if (kOpcodes.rows[op].operands != Operands::kChar || kOpcodes.rows[op].length != 1) {
      return false;
    }
  }
  return true;
}
static_assert(CharOpcodesAreOneCharacter());

// Property types of OP_PROP and type repeats (PT_ANY to PT_UCNC) and the further ones an
// extended class may hold (to PT_PXPUNCT).
constexpr uint8_t kPropGeneral = 2;    // PT_GC: value is a general category
constexpr uint8_t kPropParticular = 3; // PT_PC: value is a character type
constexpr uint8_t kPropScript = 4;     // PT_SC: value is a script
constexpr uint8_t kPropCaseList = 9;   // PT_CLIST: value indexes the caseless sets
constexpr uint8_t kLastOpcodeProp = 10;
constexpr uint8_t kLastClassProp = 13;
constexpr uint8_t kGeneralCategories = 7;
constexpr uint8_t kCharacterTypes = 30;
constexpr uint8_t kScripts = 125;

// Where each set begins in the release's table of caseless character sets (pcre_exec reads a
// PT_CLIST set from there up to its end marker).
constexpr uint8_t kCaseSetStarts[] = {1,  5,  9,  13, 17, 21, 26, 30, 34, 38,
                                      43, 47, 51, 55, 59, 63, 67, 71, 75};

// Items of an extended class.
constexpr uint8_t kXClassEnd = 0;
constexpr uint8_t kXClassSingle = 1;
constexpr uint8_t kXClassRange = 2;
constexpr uint8_t kXClassProp = 3;
constexpr uint8_t kXClassNotProp = 4;
constexpr uint8_t kXClassFlags = 0x07;  // NOT, MAP, HASPROP
constexpr uint8_t kXClassMap = 0x02;

constexpr uint16_t kAnyRecursion = 0xFFFF;

// =============================================================================================
// Private helpers
// =============================================================================================

// Links and 16-bit operands of the bytecode: most-significant byte first.
uint32_t Get16(const unsigned char *p) { return (uint32_t{p[0]} << 8) | p[1]; }

bool IsOpener(uint8_t op) { return op >= kOpAssert && op <= kOpSCond; }
bool IsPossessiveOpener(uint8_t op) {
  return op == kOpBraPos || op == kOpCBraPos || op == kOpSBraPos || op == kOpSCBraPos;
}
bool IsCaptureOpener(uint8_t op) {
  return op == kOpCBra || op == kOpCBraPos || op == kOpSCBra || op == kOpSCBraPos;
}
bool IsCondOpener(uint8_t op) { return op == kOpCond || op == kOpSCond; }
bool IsAssertion(uint8_t op) { return op >= kOpAssert && op <= kOpAssertBackNot; }

bool IsCaseSetStart(uint8_t value) {
  for (uint8_t start : kCaseSetStarts) {
    if (start == value) return true;
  }
  return false;
}

// A property as pcre_exec and pcre_xclass read it: the type selects the test, and the value
// of PT_CLIST is an index into the caseless sets.
bool PropertyFits(uint8_t type, uint8_t value, uint8_t last_type) {
  if (type > last_type) return false;
  switch (type) {
    case kPropGeneral:
      return value < kGeneralCategories;
    case kPropParticular:
      return value < kCharacterTypes;
    case kPropScript:
      return value < kScripts;
    case kPropCaseList:
      return IsCaseSetStart(value);
    default:
      return true;
  }
}

// The bytes of the character at p, no further than end: 1 outside UTF mode; in UTF mode a
// well-formed UTF-8 sequence of at most 4 bytes for a code point up to U+10FFFF (pcre_exec
// looks caseless characters up in tables that end there). 0 when it does not fit.
size_t CharLength(const unsigned char *p, const unsigned char *end, bool utf) {
  if (p >= end) return 0;
  const unsigned char lead = *p;
  if (!utf || lead < 0x80) return 1;
  size_t extra;
  uint32_t value;
  uint32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= extra) return 0;
  for (size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  if (value < least || value > 0x10FFFF) return 0;
  return extra + 1;
}

// The open groups of the walk: kInlineGroupDepth on the stack, more (a deep nest of optional
// copies of a group) in one heap block sized for the deepest nest the code can hold.
constexpr size_t kInlineGroupDepth = 256;

struct OpenGroup {
  uint32_t opener;    // offset of the opener
  uint32_t expected;  // offset where the next ALT or the KET must be
  uint32_t branches;  // ALTs seen so far
  uint8_t op;         // the opener's opcode (code_[opener])
};

class GroupStack {
 public:
  explicit GroupStack(uint64_t code_length) : capacity_(code_length / 6 + 1) {}
  GroupStack(const GroupStack &) = delete;
  GroupStack &operator=(const GroupStack &) = delete;
  ~GroupStack() {
    if (groups_ != inline_) std::free(groups_);
  }

  size_t depth() const { return depth_; }
  OpenGroup &top() { return groups_[depth_ - 1]; }
  void pop() { --depth_; }

  // False when the nest is deeper than the code can hold or no memory is left.
  bool push(const OpenGroup &group) {
    if (depth_ >= capacity_) return false;
    if (depth_ == kInlineGroupDepth && groups_ == inline_) {
      auto *heap = static_cast<OpenGroup *>(std::malloc(capacity_ * sizeof(OpenGroup)));
      if (heap == nullptr) return false;
      std::memcpy(heap, inline_, sizeof inline_);
      groups_ = heap;
    }
    groups_[depth_++] = group;
    return true;
  }

 private:
  // Each group takes at least its opener and KET, three bytes each.
  size_t capacity_;
  size_t depth_ = 0;
  OpenGroup *groups_ = inline_;  // inline_, or the heap block once the nest outgrows it
  OpenGroup inline_[kInlineGroupDepth];
};

// One bit per byte offset of the code (at most kMaxCode), cleared only as far as the code
// reaches. The code of most patterns fits in kShortWords words, which are cleared with a few
// plain stores: a call to memset costs more than the whole of such a walk's set work.
class OffsetSet {
 public:
  explicit OffsetSet(uint64_t code_length) : words_((code_length + 63) / 64) {
    if (words_ <= kShortWords) {
      for (size_t i = 0; i < kShortWords; ++i) bits_[i] = 0;
    } else {
      std::memset(bits_, 0, words_ * sizeof(uint64_t));
    }
  }
  void insert(uint64_t at) { bits_[at / 64] |= uint64_t{1} << (at % 64); }
  bool contains(uint64_t at) const { return (bits_[at / 64] >> (at % 64)) & 1; }
  // True when every offset of `other` is in this set.
  bool covers(const OffsetSet &other) const {
    for (size_t i = 0; i < words_; ++i) {
      if ((other.bits_[i] & ~bits_[i]) != 0) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kShortWords = 4;  // codes of up to 256 bytes
  size_t words_;
  uint64_t bits_[kMaxCode / 64];
};

// The header fields pcre_exec trusts, and the name table it indexes.
struct PatternFacts {
  bool utf;
  uint32_t top_bracket;
  // pcre_exec sizes the output vector for this many back references (at least the caller's
  // vector): a reference to a higher group reads past it, set or not.
  uint32_t top_backref;
  uint32_t name_count;
  uint32_t name_entry_size;
  const unsigned char *names;
};

BytecodeFault CheckHeader(const unsigned char *p, PatternFacts *facts) {
  const uint32_t options = DecodeFixed32(p + kOptionsAt);
  const uint32_t flags = DecodeFixed32(p + kFlagsAt);
  if ((options & ~kCompileOptions) != 0 || (flags & ~kKnownFlags) != 0 ||
      (flags & kFlagMode8) == 0) {
    return BytecodeFault::kHeader;
  }
  // 8-bit code units: the first and required characters are bytes.
  if (((flags & kFlagFirstSet) != 0 && DecodeFixed16(p + kFirstCharAt) > 0xFF) ||
      ((flags & kFlagReqSet) != 0 && DecodeFixed16(p + kReqCharAt) > 0xFF)) {
    return BytecodeFault::kHeader;
  }
  facts->utf = (options & PCRE_UTF8) != 0;
  facts->top_bracket = DecodeFixed16(p + kTopBracketAt);
  facts->top_backref = DecodeFixed16(p + kTopBackrefAt);
  if (facts->top_backref > facts->top_bracket) return BytecodeFault::kHeader;
  facts->name_count = DecodeFixed16(p + kNameCountAt);
  facts->name_entry_size = DecodeFixed16(p + kNameEntrySizeAt);
  facts->names = p + DecodeFixed16(p + kNameTableOffsetAt);
  if (facts->name_count == 0) return BytecodeFault::kNone;
  // An entry: a 16-bit group number and a NUL-terminated name of at least one byte.
  if (facts->name_entry_size < 4) return BytecodeFault::kNameTable;
  for (uint32_t i = 0; i < facts->name_count; ++i) {
    const unsigned char *entry = facts->names + uint64_t{i} * facts->name_entry_size;
    const uint32_t group = Get16(entry);
    if (group == 0 || group > facts->top_bracket ||
        std::memchr(entry + 2, 0, facts->name_entry_size - 2) == nullptr) {
      return BytecodeFault::kNameTable;
    }
  }
  return BytecodeFault::kNone;
}

// =============================================================================================
// The walk
// =============================================================================================

// kRecordSeen: whether the walk raises, in an OpcodeSet, the bit of each opcode it passes (a
// walk for tests; the walk of a load records nothing and tests nothing for it).
template <bool kRecordSeen>
class BytecodeWalk {
 public:
  BytecodeWalk(const PatternFacts &facts, const unsigned char *code, uint64_t length,
               OpcodeSet *seen)
      : facts_(facts),
        code_(code),
        end_(code + length),
        length_(length),
        fixed_lengths_(kFixedLengths.length[facts.utf ? 1 : 0]),
        groups_(length),
        captures_(length),
        forward_recursions_(length),
        seen_(seen) {}

  BytecodeFault Run() {
    if (code_[0] != kOpBra) return BytecodeFault::kUnbalanced;
    uint64_t at = 0;
    for (;;) {
      at = PassFixed(at);
      if (at >= length_) return BytecodeFault::kEnd;
      const uint8_t op = code_[at];
      if (op >= kOpCount) return BytecodeFault::kOpcode;
      Record(op);
      if (op == kOpEnd) return Finish();
      uint64_t next = 0;
      const BytecodeFault fault = Step(at, op, &next);
      if (fault != BytecodeFault::kNone) return fault;
      at = next;
      // Only a KET empties the stack, and only the outer group's.
      if (groups_.depth() == 0) return AfterOuterGroup(at);
    }
  }

 private:
  void Record(uint8_t op) {
    if constexpr (kRecordSeen) seen_->bits[op / 64] |= uint64_t{1} << (op % 64);
  }

  // Passes the opcodes from `at` on whose length is all the walk checks of them; returns the
  // offset of the first opcode left to Step: one that needs more, or one cut by the end of the
  // code, which Step refuses. The stack is never empty here but at offset 0, where the outer
  // BRA stops the pass.
  uint64_t PassFixed(uint64_t at) {
    while (at < length_) {
      const uint8_t op = code_[at];
      const uint64_t left = length_ - at;
      // The commonest opcode, a character below 0x80, is passed on a test of its two bytes:
      // the next offset then follows a predicted branch instead of waiting for a table read.
      const bool one_byte_char = static_cast<unsigned>(op - kOpChar) <= kOpNotI - kOpChar &&
                                 left >= 2 && code_[at + 1] < 0x80;
      if (__builtin_expect(one_byte_char, 1)) {
        Record(op);
        at += 2;
        continue;
      }
      const uint8_t length = fixed_lengths_[op];
      if (length == 0 || length > left) break;
      Record(op);
      at += length;
    }
    return at;
  }

  // After the outer group's KET nothing but OP_END may come.
  BytecodeFault AfterOuterGroup(uint64_t at) {
    if (at >= length_) return BytecodeFault::kEnd;
    const uint8_t op = code_[at];
    if (op >= kOpCount) return BytecodeFault::kOpcode;
    if (op != kOpEnd) return BytecodeFault::kUnbalanced;
    Record(op);
    return Finish();
  }

  // The opcode at `at` and its operands; *next receives the offset of the following opcode.
  BytecodeFault Step(uint64_t at, uint8_t op, uint64_t *next) {
    const OpcodeLayout layout = kOpcodes.rows[op];
    if (length_ - at < layout.length) return BytecodeFault::kTruncated;
    const unsigned char *p = code_ + at;
    *next = at + layout.length;
    switch (layout.operands) {
      case Operands::kFixed:
      case Operands::kEnd:
        return BytecodeFault::kNone;
      case Operands::kChar:
      case Operands::kCountChar:
        return Character(next);
      case Operands::kType:
      case Operands::kCountType:
        return CharType(next);
      case Operands::kProperty:
        return PropertyFits(p[1], p[2], kLastOpcodeProp) ? BytecodeFault::kNone
                                                          : BytecodeFault::kProperty;
      case Operands::kXClass:
        return XClass(at, next);
      case Operands::kGroupNumber:
        return Get16(p + 1) <= facts_.top_bracket ? BytecodeFault::kNone
                                                   : BytecodeFault::kGroupNumber;
      case Operands::kRecursionNumber: {
        const uint32_t group = Get16(p + 1);
        return group == kAnyRecursion || group <= facts_.top_bracket
                   ? BytecodeFault::kNone
                   : BytecodeFault::kGroupNumber;
      }
      case Operands::kBackReference:
        return Get16(p + 1) <= facts_.top_backref ? BytecodeFault::kNone
                                                   : BytecodeFault::kGroupNumber;
      case Operands::kNameRange:
        return NameRange(p, false);
      case Operands::kNameReferences:
        return NameRange(p, true);
      case Operands::kRecurse:
        return Recurse(at, Get16(p + 1));
      case Operands::kAlt:
        return Alt(at, Get16(p + 1));
      case Operands::kKet:
        return Ket(at, op, Get16(p + 1));
      case Operands::kOpener:
      case Operands::kCapture:
        return Open(at, op, *next);
      case Operands::kZero:
      case Operands::kPosZero:
        return ZeroRepeat(layout.operands, *next);
      case Operands::kName:
        return VerbName(at, next);
    }
    return BytecodeFault::kOpcode;
  }

  BytecodeFault Finish() {
    if (groups_.depth() != 0) return BytecodeFault::kUnbalanced;
    // pcre_compile sizes a pattern from its first pass, which may reserve more than the code
    // takes: OP_END may come before the recorded end (the walk never reads past it).
    return captures_.covers(forward_recursions_) ? BytecodeFault::kNone
                                                 : BytecodeFault::kRecurseTarget;
  }

  // The character that ends the opcode, at *next; *next moves past it.
  BytecodeFault Character(uint64_t *next) {
    const size_t n = CharLength(code_ + *next, end_, facts_.utf);
    if (n == 0) return *next >= length_ ? BytecodeFault::kTruncated : BytecodeFault::kCharacter;
    *next += n;
    return BytecodeFault::kNone;
  }

  // The character type that ends a type repeat, at *next, with a property's two bytes.
  BytecodeFault CharType(uint64_t *next) {
    if (*next >= length_) return BytecodeFault::kTruncated;
    const uint8_t type = code_[*next];
    if (type < kOpNotDigit || type > kOpExtUni) return BytecodeFault::kCharType;
    *next += 1;
    if (type != kOpProp && type != kOpNotProp) return BytecodeFault::kNone;
    if (length_ - *next < 2) return BytecodeFault::kTruncated;
    const uint8_t ptype = code_[*next];
    const uint8_t pvalue = code_[*next + 1];
    *next += 2;
    return PropertyFits(ptype, pvalue, kLastOpcodeProp) ? BytecodeFault::kNone
                                                         : BytecodeFault::kProperty;
  }

  // An extended class: its recorded length covers flags, the optional map and the items, the
  // last of which is the end marker.
  BytecodeFault XClass(uint64_t at, uint64_t *next) {
    const uint64_t item_length = Get16(code_ + at + 1);
    if (item_length < 1 + kLinkSize + 2) return BytecodeFault::kClass;
    if (item_length > length_ - at) return BytecodeFault::kTruncated;
    const unsigned char *p = code_ + at + 1 + kLinkSize;
    const unsigned char *class_end = code_ + at + item_length;
    const uint8_t flags = *p++;
    if ((flags & ~kXClassFlags) != 0) return BytecodeFault::kClass;
    if ((flags & kXClassMap) != 0) {
      if (class_end - p < 32 + 1) return BytecodeFault::kClass;
      p += 32;
    }
    for (;;) {
      if (p >= class_end) return BytecodeFault::kClass;
      const uint8_t item = *p++;
      if (item == kXClassEnd) break;
      size_t n = 0;
      switch (item) {
        case kXClassSingle:
          n = CharLength(p, class_end, facts_.utf);
          if (n == 0) return BytecodeFault::kClass;
          p += n;
          break;
        case kXClassRange:
          for (int i = 0; i < 2; ++i) {
            n = CharLength(p, class_end, facts_.utf);
            if (n == 0) return BytecodeFault::kClass;
            p += n;
          }
          break;
        case kXClassProp:
        case kXClassNotProp:
          if (class_end - p < 2) return BytecodeFault::kClass;
          if (!PropertyFits(p[0], p[1], kLastClassProp)) return BytecodeFault::kProperty;
          p += 2;
          break;
        default:
          return BytecodeFault::kClass;
      }
    }
    if (p != class_end) return BytecodeFault::kClass;
    *next = at + item_length;
    return BytecodeFault::kNone;
  }

  // A duplicate-name item (first name-table index, count): its entries lie in the name table.
  // A reference (DNREF) also reads the output vector at the group of the last entry when none
  // is set, so each entry's group must be one the vector is sized for.
  BytecodeFault NameRange(const unsigned char *p, bool reads_vector) const {
    const uint32_t first = Get16(p + 1);
    const uint32_t count = Get16(p + 1 + kImm2Size);
    if (count == 0 || uint64_t{first} + count > facts_.name_count) return BytecodeFault::kNameIndex;
    if (!reads_vector) return BytecodeFault::kNone;
    for (uint32_t i = first; i < first + count; ++i) {
      if (Get16(facts_.names + uint64_t{i} * facts_.name_entry_size) > facts_.top_backref) {
        return BytecodeFault::kGroupNumber;
      }
    }
    return BytecodeFault::kNone;
  }

  // pcre_exec enters the group a recursion names at its opener and reads its number there:
  // the start of the code (the outer BRA) or a capturing opener.
  BytecodeFault Recurse(uint64_t at, uint64_t target) {
    if (target == 0) return BytecodeFault::kNone;
    if (target >= length_) return BytecodeFault::kRecurseTarget;
    if (target < at) {
      return captures_.contains(target) ? BytecodeFault::kNone : BytecodeFault::kRecurseTarget;
    }
    forward_recursions_.insert(target);
    return BytecodeFault::kNone;
  }

  BytecodeFault Alt(uint64_t at, uint64_t link) {
    if (groups_.depth() == 0) return BytecodeFault::kUnbalanced;
    OpenGroup &group = groups_.top();
    if (group.expected != at) return BytecodeFault::kLink;
    // pcre_compile refuses a conditional group of more than two branches.
    if (IsCondOpener(group.op) && group.branches > 0) return BytecodeFault::kCondition;
    group.expected = static_cast<uint32_t>(at + link);
    ++group.branches;
    return BytecodeFault::kNone;
  }

  // A KET closes the innermost group where its last link points, links back to its opener,
  // and is KETRPOS exactly when the opener is possessive (pcre_exec returns to the opener's
  // loop from a KETRPOS and pops the subject chain of S-groups and ONCE at any KET).
  BytecodeFault Ket(uint64_t at, uint8_t op, uint64_t link) {
    if (groups_.depth() == 0) return BytecodeFault::kUnbalanced;
    const OpenGroup group = groups_.top();
    if (group.expected != at) return BytecodeFault::kLink;
    if (at - group.opener != link) return BytecodeFault::kKetLink;
    if ((op == kOpKetRPos) != IsPossessiveOpener(group.op)) {
      return BytecodeFault::kKetLink;
    }
    groups_.pop();
    return BytecodeFault::kNone;
  }

  BytecodeFault Open(uint64_t at, uint8_t op, uint64_t next) {
    if (IsCaptureOpener(op)) {
      const uint32_t number = Get16(code_ + at + 1 + kLinkSize);
      if (number == 0 || number > facts_.top_bracket) return BytecodeFault::kGroupNumber;
      captures_.insert(at);
    }
    if (IsCondOpener(op)) {
      const BytecodeFault condition = Condition(next);
      if (condition != BytecodeFault::kNone) return condition;
    }
    const uint64_t link = Get16(code_ + at + 1);
    if (!groups_.push({static_cast<uint32_t>(at), static_cast<uint32_t>(at + link), 0, op})) {
      return BytecodeFault::kNesting;
    }
    return BytecodeFault::kNone;
  }

  // What pcre_exec takes as the condition of a conditional group at `at`: after an optional
  // callout, a group test, a recursion test, DEFINE, FAIL (an emptied negative assertion) or
  // an assertion, which may be marked as optional.
  BytecodeFault Condition(uint64_t at) {
    if (at < length_ && code_[at] == kOpCallout) at += kOpcodes.rows[kOpCallout].length;
    if (at >= length_) return BytecodeFault::kTruncated;
    uint8_t op = code_[at];
    if (op == kOpCRef || op == kOpDnCRef || op == kOpRRef || op == kOpDnRRef || op == kOpDef ||
        op == kOpFail || IsAssertion(op)) {
      return BytecodeFault::kNone;
    }
    if (op == kOpBraZero && at + 1 < length_ && IsAssertion(code_[at + 1])) {
      return BytecodeFault::kNone;
    }
    return BytecodeFault::kCondition;
  }

  // pcre_exec skips the following group by its links, so a group must follow; BRAPOSZERO
  // jumps into a possessive group's loop, so that group must be possessive.
  BytecodeFault ZeroRepeat(Operands kind, uint64_t next) {
    if (next >= length_) return BytecodeFault::kTruncated;
    const uint8_t op = code_[next];
    const bool fits = kind == Operands::kPosZero ? IsPossessiveOpener(op) : IsOpener(op);
    return fits ? BytecodeFault::kNone : BytecodeFault::kZeroRepeat;
  }

  // (*MARK:name) and the verbs with a name: the length byte, the name and its NUL, which
  // pcre_exec's name comparisons rely on.
  BytecodeFault VerbName(uint64_t at, uint64_t *next) {
    const uint64_t name_length = code_[at + 1];
    const uint64_t item_length = 3 + name_length;
    if (item_length > length_ - at) return BytecodeFault::kTruncated;
    if (code_[at + 2 + name_length] != 0) return BytecodeFault::kVerbName;
    *next = at + item_length;
    return BytecodeFault::kNone;
  }

  const PatternFacts &facts_;
  const unsigned char *code_;
  const unsigned char *end_;
  uint64_t length_;
  const uint8_t *fixed_lengths_;  // the row of kFixedLengths for the pattern's mode
  GroupStack groups_;
  OffsetSet captures_;            // offsets of capturing openers
  OffsetSet forward_recursions_;  // targets of recursions met before their group
  OpcodeSet *seen_;
};

bool BuildIsDescribed() {
  int link_size = 0;
  int utf8 = 0;
  int properties = 0;
  const char *version = pcre_version();
  return version != nullptr &&
         std::strncmp(version, kDescribedVersion, sizeof kDescribedVersion - 1) == 0 &&
         pcre_config(PCRE_CONFIG_LINK_SIZE, &link_size) == 0 && link_size == kLinkSize &&
         pcre_config(PCRE_CONFIG_UTF8, &utf8) == 0 && utf8 == 1 &&
         pcre_config(PCRE_CONFIG_UNICODE_PROPERTIES, &properties) == 0 && properties == 1;
}

}  // namespace

// =============================================================================================
// API
// =============================================================================================

const char *BytecodeFaultName(BytecodeFault fault) {
  switch (fault) {
    case BytecodeFault::kNone: return "none";
    case BytecodeFault::kLibrary: return "library";
    case BytecodeFault::kHeader: return "header";
    case BytecodeFault::kNameTable: return "name table";
    case BytecodeFault::kSize: return "size";
    case BytecodeFault::kTruncated: return "truncated";
    case BytecodeFault::kOpcode: return "opcode";
    case BytecodeFault::kCharacter: return "character";
    case BytecodeFault::kCharType: return "character type";
    case BytecodeFault::kProperty: return "property";
    case BytecodeFault::kClass: return "extended class";
    case BytecodeFault::kVerbName: return "verb name";
    case BytecodeFault::kLink: return "link";
    case BytecodeFault::kKetLink: return "ket link";
    case BytecodeFault::kUnbalanced: return "unbalanced";
    case BytecodeFault::kNesting: return "nesting";
    case BytecodeFault::kRecurseTarget: return "recursion target";
    case BytecodeFault::kZeroRepeat: return "zero repeat";
    case BytecodeFault::kCondition: return "condition";
    case BytecodeFault::kGroupNumber: return "group number";
    case BytecodeFault::kNameIndex: return "name index";
    case BytecodeFault::kEnd: return "end";
  }
  return "?";
}

bool PcreBuildIsDescribed() {
  static const bool described = BuildIsDescribed();
  return described;
}

BytecodeFault CheckPcreBytecode(const void *pattern, uint64_t size, OpcodeSet *seen) {
  if (!PcreBuildIsDescribed()) return BytecodeFault::kLibrary;
  const auto *p = static_cast<const unsigned char *>(pattern);
  PatternFacts facts{};
  const BytecodeFault header = CheckHeader(p, &facts);
  if (header != BytecodeFault::kNone) return header;
  const uint64_t code_at =
      DecodeFixed16(p + kNameTableOffsetAt) + uint64_t{facts.name_count} * facts.name_entry_size;
  if (code_at >= size) return BytecodeFault::kTruncated;
  const uint64_t length = size - code_at;
  if (length > kMaxCode) return BytecodeFault::kSize;
  if (seen != nullptr) return BytecodeWalk<true>(facts, p + code_at, length, seen).Run();
  return BytecodeWalk<false>(facts, p + code_at, length, nullptr).Run();
}

bool StudyDataFits(const void *study) {
  const auto *p = static_cast<const unsigned char *>(study);
  constexpr uint32_t kStudyFlags = 0x0001 | 0x0002;  // start bits, minimum length
  const uint32_t size = DecodeFixed32(p);
  const uint32_t flags = DecodeFixed32(p + 4);
  if (size == kStudyDataSize) return (flags & ~kStudyFlags) == 0;
  return size == __builtin_bswap32(kStudyDataSize) &&
         (__builtin_bswap32(flags) & ~kStudyFlags) == 0;
}

}  // namespace zelt
