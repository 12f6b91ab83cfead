#include "util/compiled_pattern.h"

#include <pcre.h>

#include <cstddef>

namespace zelt {

bool CompiledPatternFits(const void *data, uint64_t available) {
  if (data == nullptr || available < kCompiledPatternHeaderSize) return false;
  size_t recorded = 0;
  return pcre_fullinfo(static_cast<const pcre *>(data), nullptr, PCRE_INFO_SIZE, &recorded) == 0 &&
         recorded >= kCompiledPatternHeaderSize && recorded <= available;
}

}  // namespace zelt
