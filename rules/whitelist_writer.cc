/*
 * Builds whitelist files as byte strings in memory, and writes finished bytes to disk in a
 * separate step. Numbers go through two little-endian helpers, records and entries are made from
 * those, and the whole-file builders put a version header in front of them. The size limits are
 * checked per record or entry, so a single bad list makes a whole-file builder throw.
 */
#include "rules/whitelist_writer.h"

#include <cstdio>
#include <stdexcept>

namespace zelt::rules {
namespace {

void Put16(std::string &out, uint16_t v) {
  // Shifts make the byte order independent of the host: 0x1234 is stored as 34 12.
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string &out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string WhitelistHeader(uint32_t api_version) {
  std::string out;
  Put32(out, api_version);
  return out;
}

std::string WhitelistV3Record(std::string_view name, const std::vector<uint32_t> &ids) {
  if (name.size() > kWhitelistV3NameSize) throw std::invalid_argument("v3 name too long");
  if (ids.size() > kWhitelistV3Ids) throw std::invalid_argument("v3 record holds 32 ids");
  std::string out(4, '\0');
  out.append(name);
  out.append(kWhitelistV3NameSize - name.size(), '\0');
  // Unused slots are written as zeros to keep the size fixed: 4 + 4096 + 32 * 4 = 4228 bytes.
  for (size_t i = 0; i < kWhitelistV3Ids; ++i) Put32(out, i < ids.size() ? ids[i] : 0);
  return out;
}

std::string WhitelistV4RawEntry(uint16_t name_len, std::string_view name_field, uint8_t count,
                                const std::vector<uint32_t> &ids) {
  std::string out;
  Put16(out, name_len);
  out.append(name_field);
  out.push_back(static_cast<char>(count));
  for (uint32_t id : ids) Put32(out, id);
  return out;
}

std::string WhitelistV4Entry(std::string_view name, const std::vector<uint32_t> &ids) {
  // The stored length counts the NUL, so 65534 + 1 = 65535 is the largest that fits in 16 bits.
  if (name.size() > 65534) throw std::invalid_argument("v4 name too long");
  if (ids.size() > 255) throw std::invalid_argument("v4 entry holds 255 ids");
  std::string field(name);
  field.push_back('\0');
  return WhitelistV4RawEntry(static_cast<uint16_t>(field.size()), field,
                             static_cast<uint8_t>(ids.size()), ids);
}

std::string WhitelistV3File(const std::vector<WhitelistEntry> &entries) {
  std::string out = WhitelistHeader(3);
  for (const WhitelistEntry &e : entries) out += WhitelistV3Record(e.name, e.ids);
  return out;
}

std::string WhitelistV4File(const std::vector<WhitelistEntry> &entries) {
  std::string out = WhitelistHeader(4);
  for (const WhitelistEntry &e : entries) out += WhitelistV4Entry(e.name, e.ids);
  return out;
}

void WriteWhitelistFile(const std::string &path, std::string_view bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // can also report buffered data that failed to reach the file.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

}  // namespace zelt::rules
