// Dump files byte for byte: the dump header, the relocation entries and the stored bytes.
#include "rules/dump_image.h"

#include <cstring>
#include <utility>

namespace zelt::rules {

std::string SerializeDumpImage(const DumpImage &image) {
  dump_header h;
  h.tag = image.tag;
  h.data_size = image.data_size;
  h.crc = image.crc;
  h.reloc_count = image.reloc_count;
  std::string out(reinterpret_cast<const char *>(&h), sizeof h);
  // The count in the header comes from reloc_count, while the number of entries written comes from
  // the vector, so a test can make the two disagree.
  if (!image.entries.empty())
    out.append(reinterpret_cast<const char *>(image.entries.data()),
               image.entries.size() * sizeof(relocation_entry));
  out += image.data;
  return out;
}

bool ParseDumpImage(const std::string &bytes, DumpImage *image) {
  if (bytes.size() < sizeof(dump_header)) return false;
  dump_header h;
  std::memcpy(&h, bytes.data(), sizeof h);
  // Dividing the room left, rather than multiplying the count, keeps a huge reloc_count from
  // wrapping past 64 bits and slipping through; it also bounds the resize below.
  const uint64_t room = (bytes.size() - sizeof h) / sizeof(relocation_entry);
  if (h.reloc_count > room) return false;
  DumpImage out;
  out.tag = h.tag;
  out.data_size = h.data_size;
  out.crc = h.crc;
  out.reloc_count = h.reloc_count;
  out.entries.resize(h.reloc_count);
  if (h.reloc_count > 0)
    std::memcpy(out.entries.data(), bytes.data() + sizeof h,
                h.reloc_count * sizeof(relocation_entry));
  // Whatever follows the entries is the data, without comparing its length to data_size. *image is
  // assigned last, so a false return leaves it untouched.
  out.data = bytes.substr(sizeof h + h.reloc_count * sizeof(relocation_entry));
  *image = std::move(out);
  return true;
}

}  // namespace zelt::rules
