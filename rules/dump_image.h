// A dump file of brp_dump_area read and written byte for byte: its header, its relocation
// entries and its stored (scrambled) arena bytes, as plain values. The writers read the
// relocation entries to move a mapped twin; tests build damaged images from them.
#ifndef ZELT_RULES_DUMP_IMAGE_H
#define ZELT_RULES_DUMP_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "zelt/storage.h"

namespace zelt::rules {

struct DumpImage {
  uint8_t tag = BRP_DUMP_TAG;
  uint64_t data_size = 0;
  uint32_t crc = 0;
  uint64_t reloc_count = 0;  // written as it is, even when it disagrees with entries
  std::vector<relocation_entry> entries;
  std::string data;  // the stored (scrambled) bytes, possibly fewer than data_size
};

std::string SerializeDumpImage(const DumpImage &image);
// Parses a whole dump file as written by brp_dump_area; false when it is too short.
bool ParseDumpImage(const std::string &bytes, DumpImage *image);

}  // namespace zelt::rules

#endif  // ZELT_RULES_DUMP_IMAGE_H
