// Fuzz target: the arena of a mapped dump ".rulesdump". Input: the bytes after the header; the
// header is a valid one recording an address that was reserved and freed at start-up, so that
// the mapping lands there and the records are walked and checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/load_and_check.h"
#include "zelt/storage.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!zelt::fuzz::MappedDumpAddressIsFree()) {
    std::fprintf(stderr, "mapped_dump_fuzzer: the address of the mapped dumps is in use\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > zelt::fuzz::kMappedDumpRoom - BRP_MMAP_DUMP_HEADER_SIZE) return 0;
  std::string file = zelt::fuzz::MappedDumpHeader(size);
  file.append(reinterpret_cast<const char *>(data), size);
  zelt::fuzz::LoadAndCheckMappedDump(file);
  return 0;
}
