#include "util/compiled_pattern.h"

#include <pcre.h>

#include <cstddef>
#include <cstring>

#include "util/coding.h"
#include "util/pcre_bytecode.h"

namespace zelt {
namespace {

constexpr size_t kNameTableOffsetAt = 34;
constexpr size_t kNameEntrySizeAt = 36;
constexpr size_t kNameCountAt = 38;
constexpr size_t kTablesAt = 48;
// Every pattern's bytecode holds at least its closing opcodes.
constexpr uint64_t kMinBytecode = 1;

constexpr int kOvectorSize = 30;

}  // namespace

bool CompiledPatternFits(const void *data, uint64_t available) {
  if (data == nullptr || available < kCompiledPatternHeaderSize) return false;
  const auto *p = static_cast<const unsigned char *>(data);
  size_t recorded = 0;
  if (pcre_fullinfo(static_cast<const pcre *>(data), nullptr, PCRE_INFO_SIZE, &recorded) != 0 ||
      recorded < kCompiledPatternHeaderSize || recorded > available) {
    return false;
  }
  if (DecodeFixed64(p + kTablesAt) != 0) return false;
  const uint64_t table = DecodeFixed16(p + kNameTableOffsetAt);
  const uint64_t names =
      uint64_t{DecodeFixed16(p + kNameEntrySizeAt)} * DecodeFixed16(p + kNameCountAt);
  if (table != kCompiledPatternHeaderSize || table + names + kMinBytecode > recorded) return false;
  return CheckPcreBytecode(data, recorded) == BytecodeFault::kNone;
}

bool LimitedPatternMatches(const void *code, const void *extra, const char *subject, int length,
                           int options) {
  pcre_extra limited = {};
  if (extra != nullptr) std::memcpy(&limited, extra, sizeof limited);
  if ((limited.flags & PCRE_EXTRA_MATCH_LIMIT) == 0 || limited.match_limit > kPatternMatchLimit) {
    limited.match_limit = kPatternMatchLimit;
  }
  if ((limited.flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) == 0 ||
      limited.match_limit_recursion > kPatternRecursionLimit) {
    limited.match_limit_recursion = kPatternRecursionLimit;
  }
  limited.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  // Set before the call: pcre_exec leaves part of the vector as it finds it, and a pattern from
  // a file must give the same result whatever an earlier call left on the stack.
  int ovector[kOvectorSize] = {};
  return pcre_exec(static_cast<const pcre *>(code), &limited, subject, length, 0, options,
                   ovector, kOvectorSize) > 0;
}

}  // namespace zelt
