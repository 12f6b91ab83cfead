// The files of a legacy installation: the whitelist files, the arena dumps of the database, the
// script index and the script rule files, and their mapped twins.
#include "rules/legacy_db_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "rules/dump_image.h"
#include "rules/file_bytes.h"
#include "rules/json_reader.h"
#include "rules/whitelist_writer.h"
#include "util/coding.h"
#include "zelt/storage.h"

namespace zelt::rules {
namespace {

using json::Fail;

// The mapped files of one installation are mapped together (the database, the script index and
// the rule files of several scripts), so each must record its own address range, and the range
// must still be free when a test maps it. The converter maps at an address the system chooses,
// among the process's other mappings, where a later allocation of the process (a sanitizer's
// allocator, notably) may take it again. So each converted file is moved to a range of its own in
// a part of the address space that neither the kernel's choice nor the sanitizers use: its
// pointers are rewritten for the new address, field by field, from the dump's relocation entries.
constexpr uint64_t kMappedRangesStart = 0x2e0000000000;
constexpr uint64_t kPage = 4096;

}  // namespace

uint64_t QuietAddressRange(uint64_t len) {
  static uint64_t next = kMappedRangesStart;
  const uint64_t at = next;
  next += (len + kPage - 1) / kPage * kPage + kPage;  // a page apart
  return at;
}

void MoveMappedDump(const std::string &dump_path, const std::string &mapped_path) {
  DumpImage dump;
  if (!ParseDumpImage(ReadFile(dump_path), &dump)) Fail(dump_path + ": short dump file");
  std::string bytes = ReadFile(mapped_path);
  if (bytes.size() < BRP_MMAP_DUMP_HEADER_SIZE) Fail(mapped_path + ": short mapped file");
  const uint64_t to = QuietAddressRange(bytes.size());
  const uint64_t arena = to + BRP_MMAP_DUMP_HEADER_SIZE;
  for (const relocation_entry &e : dump.entries) {
    const uint64_t pos = e.pos, target = e.target;
    if (BRP_MMAP_DUMP_HEADER_SIZE + pos + 8 > bytes.size()) Fail(mapped_path + ": entry outside");
    EncodeFixed64(bytes.data() + BRP_MMAP_DUMP_HEADER_SIZE + pos, arena + target);
  }
  EncodeFixed64(bytes.data() + offsetof(mmapdumpfile, mmap_ptr), to);
  WriteFile(mapped_path, bytes);
}

namespace {

void MakeDirectory(const std::string &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) Fail(dir + ": " + ec.message());
}

}  // namespace

void WriteMappedDump(const std::string &dump_path, const std::string &mapped_path) {
  if (brp_create_mmap_dump(dump_path.c_str(), mapped_path.c_str()) != 0) {
    Fail(mapped_path + ": cannot be made from " + dump_path);
  }
  MoveMappedDump(dump_path, mapped_path);
}

void WriteLegacyFiles(const LegacyDescription &description, const std::string &base_dir,
                      bool mapped) {
  CheckLegacyDatabase(description.database);
  CheckLegacyScripts(description.scripts);
  MakeDirectory(base_dir);
  auto mapped_twin = [&](const std::string &dump_path, const std::string &mapped_path) {
    if (!mapped) return;
    WriteMappedDump(dump_path, mapped_path);
  };
  for (const LegacyWhitelist &wl : description.whitelists) {
    const std::string path = base_dir + "/" + wl.path;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) std::filesystem::create_directories(path.substr(0, slash));
    WriteWhitelistFile(path, wl.version == 3 ? WhitelistV3File(wl.entries)
                                             : WhitelistV4File(wl.entries));
  }
  const std::string rules = base_dir + "/" + kRulesFile;
  WriteRulesDump(description.database, rules);
  mapped_twin(rules, base_dir + "/" + kRulesMappedFile);
  if (description.scripts.empty()) return;

  const std::string dir = base_dir + "/" + kScriptRulesDir;
  MakeDirectory(dir);
  const std::string index = dir + "/" + kScriptIndexFile;
  WriteScriptIndexDump(description.scripts, index);
  mapped_twin(index, dir + "/" + kScriptIndexMappedFile);
  for (const LegacyScript &s : description.scripts) {
    if (!s.rules) continue;
    const std::string file = dir + "/" + *s.base + kScriptRulesSuffix;
    WriteScriptRulesDump(*s.rules, file);
    mapped_twin(file, dir + "/" + *s.base + kScriptRulesMappedSuffix);
  }
}


}  // namespace zelt::rules
