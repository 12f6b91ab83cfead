// Fuzz target: the exclusion-list file (a compiled pattern used in place), loaded with
// zelt_load_exclude_list and tested against several parameters. Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/load_and_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zelt::fuzz::LoadAndCheckExclusion({reinterpret_cast<const char *>(data), size});
  return 0;
}
