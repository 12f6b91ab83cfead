// Fuzz target: a rules whitelist file, version 3 or 4, read with a listing, then several
// scripts made current and rule identifiers tested. Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/load_and_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zelt::fuzz::LoadAndCheckWhitelist({reinterpret_cast<const char *>(data), size});
  return 0;
}
