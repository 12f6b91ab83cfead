// Fuzz target: the records of a legacy database. Input: an arena image (an arena dump whose
// arena bytes are plain; its checksum is not read), made into a valid ".rules" dump with the
// right checksum, so that mutated records reach the loader and the checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/load_and_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string dump =
      zelt::fuzz::ValidDumpFromImage({reinterpret_cast<const char *>(data), size});
  if (!dump.empty()) zelt::fuzz::LoadAndCheckArenaDump(dump);
  return 0;
}
