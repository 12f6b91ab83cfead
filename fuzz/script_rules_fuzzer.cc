// Fuzz target: the per-script rule files. Input: a 4-byte little-endian length n, n bytes of
// the index's arena image, and the rule file's arena image (arena images as in the arena_image
// target: made into valid dumps with the right checksum). The index is loaded, the rules of
// several scripts fetched and the script default recognizer run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/load_and_check.h"
#include "util/coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const uint64_t index_size = zelt::DecodeFixed32(data);
  if (index_size > size - 4) return 0;
  const char *bytes = reinterpret_cast<const char *>(data) + 4;
  const std::string index = zelt::fuzz::ValidDumpFromImage({bytes, index_size});
  const std::string rules =
      zelt::fuzz::ValidDumpFromImage({bytes + index_size, size - 4 - index_size});
  zelt::fuzz::LoadAndCheckScriptRules(index, rules);
  return 0;
}
