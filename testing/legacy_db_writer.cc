// The files of a legacy installation: the whitelist files, the arena dumps of the database, the
// script index and the script rule files, and their mapped twins.
#include "testing/legacy_db_writer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "testing/json_reader.h"
#include "testing/temp_dir.h"
#include "testing/whitelist_writer.h"
#include "zelt/storage.h"

namespace zelt::testing {
namespace {

using json::Fail;

// The mapped files of one installation are mapped together (the database, the script index and
// the rule files of several scripts), so each must record its own address range. The converter
// maps at an address the system chooses and unmaps when done, so the next conversion would
// likely get the same range; holding a PROT_NONE placeholder over each converted file's range
// until the last conversion keeps the ranges apart.
class AddressReservations {
 public:
  AddressReservations() = default;
  AddressReservations(const AddressReservations &) = delete;
  AddressReservations &operator=(const AddressReservations &) = delete;
  ~AddressReservations() {
    for (const auto &[addr, len] : held_) munmap(addr, len);
  }

  void Hold(const std::string &mapped_path) {
    const std::string bytes = ReadFile(mapped_path);
    if (bytes.size() < sizeof(mmapdumpfile)) Fail(mapped_path + ": short mapped file");
    mmapdumpfile header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const size_t len = header.header_size + header.data_size;
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(header.mmap_ptr));
    void *got = mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED) return;  // nothing held; a later file may share the range
    if (got != want) {
      munmap(got, len);  // the range is taken already, so no later conversion gets it either
      return;
    }
    held_.emplace_back(got, len);
  }

 private:
  std::vector<std::pair<void *, size_t>> held_;
};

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
}

void WriteLegacyFiles(const LegacyDescription &description, const std::string &base_dir,
                      bool mapped) {
  CheckLegacyDatabase(description.database);
  CheckLegacyScripts(description.scripts);
  MakeDirectory(base_dir);
  AddressReservations reservations;
  auto mapped_twin = [&](const std::string &dump_path, const std::string &mapped_path) {
    if (!mapped) return;
    WriteMappedDump(dump_path, mapped_path);
    reservations.Hold(mapped_path);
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


}  // namespace zelt::testing
