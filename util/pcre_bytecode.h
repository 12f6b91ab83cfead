// The compiled bytecode of a PCRE 8 pattern read from a file, checked before pcre_exec runs it.
//
// pcre_exec trusts its bytecode: it follows every link, reads each opcode's operands at the
// lengths its table gives, indexes the name table and Unicode tables with operand values and
// expects every bracket to end where its links say. A damaged body behind a sound header makes
// it read outside the pattern or crash. CheckPcreBytecode walks the code once, the way
// pcre_exec reads it, and refuses every value pcre_exec could misuse.
//
// The opcode table in pcre_bytecode.cc describes one library build: PCRE 8.39, 8-bit code
// units, LINK_SIZE 2, UTF-8 and Unicode properties compiled in (Debian's libpcre3). Another
// build (another link size, another version with renumbered opcodes) is detected at run time
// and then every pattern is refused, rather than read with the wrong table.
//
// Work: one pass over the bytecode, with a fixed amount of work per byte; nothing is allocated
// unless groups nest deeper than kInlineGroupDepth.
#ifndef ZELT_UTIL_PCRE_BYTECODE_H
#define ZELT_UTIL_PCRE_BYTECODE_H

#include <cstdint>

namespace zelt {

// Which check refused a pattern; kNone when the bytecode is one pcre_exec can run.
enum class BytecodeFault {
  kNone,
  kLibrary,        // the linked PCRE is not the build the opcode table describes
  kHeader,         // options, private flags, first or required character, group counts
  kNameTable,      // a name-table entry without its NUL or naming a group that does not exist
  kSize,           // more bytecode than LINK_SIZE 2 links can span
  kTruncated,      // an opcode or its operands run past the pattern
  kOpcode,         // a byte at an opcode position that is no opcode
  kCharacter,      // a UTF-8 character that is malformed or above U+10FFFF
  kCharType,       // the character type of a type repeat is not a type
  kProperty,       // a property type or value out of range
  kClass,          // an extended class whose length, flags or items are wrong
  kVerbName,       // a (*MARK)-style name without its terminating NUL
  kLink,           // an ALT or KET that is not where the previous link of its group points
  kKetLink,        // a KET whose link does not lead back to its opener, or of the wrong kind
  kUnbalanced,     // code outside the outer group, an ALT or KET with no open group, no outer BRA
  kNesting,        // groups nested deeper than the bytecode can hold
  kRecurseTarget,  // a recursion that is not to the start or to a capturing group's opener
  kZeroRepeat,     // BRAZERO, BRAMINZERO, SKIPZERO or BRAPOSZERO not before a suitable group
  kCondition,      // a conditional group without a condition or with more than two branches
  kGroupNumber,    // a group, close or condition number above top_bracket, a reference above top_backref
  kNameIndex,      // a duplicate-name item whose entries are not all in the name table
  kEnd,            // no OP_END after the outer group, or one past the recorded size
};

// The name of a fault, for messages.
const char *BytecodeFaultName(BytecodeFault fault);

// Whether the linked PCRE is the build the opcode table describes (checked once, through
// pcre_version and pcre_config).
bool PcreBuildIsDescribed();

// The bytecode of the compiled pattern at `pattern`, whose header the caller has checked
// (CompiledPatternFits's header checks: magic, recorded size `size` readable, name table inside
// with bytecode after it, no character tables): kNone when pcre_exec can run it without
// reading outside the `size` bytes or misusing a value.
// When `seen` is given, bit n of the set is raised for each opcode n the walk passed (for
// tests that show which opcodes a set of patterns exercises).
struct OpcodeSet {
  uint64_t bits[3] = {};
  bool Has(unsigned op) const { return op < 192 && ((bits[op / 64] >> (op % 64)) & 1) != 0; }
};
BytecodeFault CheckPcreBytecode(const void *pattern, uint64_t size, OpcodeSet *seen = nullptr);

// Opcodes of the release described: 0 to kPcreOpcodeCount - 1.
inline constexpr unsigned kPcreOpcodeCount = 162;

// pcre_study's data block (44 bytes): its recorded size is the block's and its flags are only
// "start bits" and "minimum length". pcre_exec reads the 32 start bits by byte value and
// compares the minimum length with the subject's; neither can lead it elsewhere. Either byte
// order is accepted, because the loaders check a block before converting it with its pattern
// (pcre_exec reads the flags only as yes or no, so an unconverted block misleads nothing).
bool StudyDataFits(const void *study);

// Bytes of pcre_study's data block.
inline constexpr uint64_t kStudyDataSize = 44;

}  // namespace zelt

#endif  // ZELT_UTIL_PCRE_BYTECODE_H
