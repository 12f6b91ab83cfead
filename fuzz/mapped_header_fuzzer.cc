// Fuzz target: the header of a mapped dump ".rulesdump" and the length of its file. Input: the
// 32 header bytes (missing ones are zero), then optionally the file length after the header as
// 8 little-endian bytes (default: the whole arena). The arena after the header is the sample
// database's, made for the address of the seeds' headers; a file longer than the arena is padded
// with zeros, by at most 4096 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/load_and_check.h"
#include "fuzz/sample_databases.h"
#include "util/coding.h"
#include "zelt/storage.h"

namespace {
std::string *arena_body = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!zelt::fuzz::MappedDumpAddressIsFree()) {
    std::fprintf(stderr, "mapped_header_fuzzer: the address of the mapped dumps is in use\n");
    std::abort();
  }
  const auto files = zelt::fuzz::SampleLegacyFiles(ZELT_SOURCE_DIR);
  arena_body = new std::string(zelt::fuzz::MappedBodyFromDump(files.at(0).rules));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string file(BRP_MMAP_DUMP_HEADER_SIZE, '\0');
  if (size > 0) std::memcpy(file.data(), data, std::min<size_t>(size, BRP_MMAP_DUMP_HEADER_SIZE));
  uint64_t length = arena_body->size();
  if (size >= BRP_MMAP_DUMP_HEADER_SIZE + 8) {
    length = std::min<uint64_t>(zelt::DecodeFixed64(data + BRP_MMAP_DUMP_HEADER_SIZE),
                                arena_body->size() + 4096);
  }
  file.append(*arena_body, 0, std::min<uint64_t>(length, arena_body->size()));
  file.resize(BRP_MMAP_DUMP_HEADER_SIZE + length, '\0');
  zelt::fuzz::LoadAndCheckMappedDump(file);
  return 0;
}
