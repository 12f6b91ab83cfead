// Fuzz target: an arena dump file as the legacy database ".rules", loaded by
// zelt_make_global_copy (restore, root in slot 0, byte-order walk, whitelist, script index) and
// checked (walks, chain checks, request-initialisation check). Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/load_and_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zelt::fuzz::LoadAndCheckArenaDump({reinterpret_cast<const char *>(data), size});
  return 0;
}
