// Fuzz target: a combined database file ".rules.v2", loaded by zelt_pd_database_init and
// checked: every function rule the walk reports, with several flows, parameters, scripts and
// group keys, and the request-initialisation checks. Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/load_and_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zelt::fuzz::LoadAndCheckCombined({reinterpret_cast<const char *>(data), size});
  return 0;
}
