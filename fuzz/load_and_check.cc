/*
 * Feeds bytes to the library's loaders as installed files and then uses whatever was loaded the
 * way a host would. A driver calls StartFresh, writes its files under BaseDir(), calls the loader,
 * runs checks and resets the library. The legacy and combined drivers check only after the loader
 * reports success; the whitelist, script-rule and exclusion drivers run their lookups whatever the
 * loader made of the bytes. File names, library state and reported_rules are shared by the
 * process, so drivers must run one at a time. The functions at the end only convert arenas between
 * their stored forms, bytes in and bytes out.
 */
#include "fuzz/load_and_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/whitelist_internal.h"
#include "rules/whitelist_writer.h"
#include "testing/arena_fixture.h"
#include "testing/library_state.h"
#include "testing/temp_dir.h"
#include "util/coding.h"
#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/combined_check.h"
#include "zelt/containers.h"
#include "zelt/engine.h"
#include "zelt/filecheck.h"
#include "zelt/funcinfo.h"
#include "zelt/loader.h"
#include "zelt/params.h"
#include "zelt/settings.h"
#include "zelt/storage.h"
#include "zelt/walk.h"
#include "zelt/whitelist.h"

namespace zelt::fuzz {
namespace {

// ---- what the checks are run with -----------------------------------------------------------

// Function names of the sample databases and of the fixed heuristics.
constexpr std::array<const char *, 8> kFunctions = {
    "eval", "system", "mail", "file_get_contents", "move_uploaded_file", "fsockopen",
    "include", "no_such_function"};

// Flows: newest call first, each code followed by '|'.
constexpr std::array<const char *, 7> kFlows = {
    "e|k|f|", "s|", "u|x|", "m|", "e|e|", "i|o|", ""};

// Parameters of the hooked call: paths, a URL, a port, a long value.
constexpr std::array<const char *, 5> kParams = {
    "/etc/passwd", "http://www.evil.example/x.php", "25", "uploads/a.phtml", "tmp_123"};

// Script names: the sample databases' scripts, "*", an empty and a relative name.
constexpr std::array<const char *, 6> kScripts = {
    "/var/www/html/index.php", "/site/upload.php", "/admin/upload.php",
    "/wp-admin/update.php(3) : eval()'d code", "*", "a.php"};

// Group keys of the chain checks: none, the sample groups, a negative key.
constexpr std::array<int, 4> kGroupKeys = {0, 101, 117, -1};

// Rule identifiers for the whitelist test.
constexpr std::array<uint32_t, 7> kRuleIds = {0, 1, 10001, 10002, 80001, 120000, 0xFFFFFFFFu};

// A writable flow of at most 63 bytes, as the request buffers hand it to a check.
struct FlowBuffer {
  // Has no bounds check: a flow of 64 characters or more would overrun text. The longest entry of
  // kFlows, "e|k|f|", takes 7 bytes with its terminator. Callers build a new buffer for each
  // check, so a check that writes into the flow cannot change the input of the next one.
  explicit FlowBuffer(const char *flow) : length(std::strlen(flow)) {
    std::memcpy(text, flow, length + 1);
  }
  char text[64];
  uint64_t length;
};

// ---- files ----------------------------------------------------------------------------------

class ProcessDir {
 public:
  ProcessDir() : dir_(std::make_unique<testing::TempDir>()) {}
  const std::string &path() const { return dir_->path(); }

 private:
  // Deleting the ProcessDir destroys the TempDir with it, which is how the exit handler in
  // BaseDir() gets rid of the directory.
  std::unique_ptr<testing::TempDir> dir_;
};

std::string Installed(const char *relative) { return BaseDir() + "/" + relative; }

// Creates missing parent directories first, because some names have a directory part, such as the
// per-script rule files. The view carries its length, so zero bytes inside the data are written
// like the others. An existing file of that name is replaced.
void WriteInstalled(const char *relative, std::string_view bytes) {
  const std::string path = Installed(relative);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  rules::WriteFile(path, std::string(bytes));
}

// Sets the modification time of an installed file seconds into the past, so that a file
// written later is newer by whole seconds.
void Age(const char *relative, int seconds) {
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  // Only the whole seconds move back; the microseconds stay. times[0] is the access time and
  // times[1] the modification time, and both get the same value.
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  utimes(Installed(relative).c_str(), times);
}

// The error_code overload keeps a missing file from throwing. LoadAndCheckMappedDump relies on
// this when it removes a lock file that may never have been written.
void RemoveInstalled(const char *relative) {
  std::error_code ec;
  std::filesystem::remove(Installed(relative), ec);
}

// The library starts from a fresh state with the private base directory.
void StartFresh() {
  ResetLibraryState();
  zelt_set_opts_base_dir(BaseDir().c_str());
}

// Adds to the parameters already present and clears none, so callers run it once after StartFresh.
// The length passed excludes the terminator.
void AddParams() {
  for (const char *p : kParams) zelt_add_func_param_new(p, std::strlen(p));
}

// ---- checks of a loaded legacy database -----------------------------------------------------

int TouchFunction(const char *name, const func_info *info, int in_dict, int in_extra,
                  const pd_function_rule *rule) {
  // Reads what a host reads of each reported function.
  volatile size_t sink = name != nullptr ? std::strlen(name) : 0;
  // The volatile sink keeps the compiler from dropping these reads, so a name or info pointer that
  // leads outside valid memory is really followed here.
  if (info != nullptr) sink = sink + static_cast<unsigned char>(info->param_check);
  (void)in_dict;
  (void)in_extra;
  (void)rule;
  return 0;
}

// Runs every combination of script, function, flow and group key: 6 x 8 x 7 x 4 = 1344 chain
// checks per loaded file. Adding an entry to one of the arrays multiplies the time of each fuzz
// input and of each corruption case, which has a time limit.
void CheckLegacyDatabase() {
  zelt_func_foreach(TouchFunction);
  zelt_is_eval_in_func_list();
  AddParams();
  for (const char *script : kScripts) {
    zelt_set_cur_php_fname(script, nullptr, 1);
    for (const char *function : kFunctions) {
      char info[3];
      // info is uninitialised until the lookup fills it, so it is read only when the lookup found
      // the function.
      if (zelt_is_function_hooked(function, info) != nullptr) {
        zelt_param_check(info, nullptr, zelt_get_params_flags(info));
      }
      for (const char *flow : kFlows) {
        for (int group_key : kGroupKeys) {
          FlowBuffer buffer(flow);
          chain_result result;
          zelt_check_chain(nullptr, &result, 0, function, buffer.text, buffer.length, 0,
                           group_key);
        }
      }
    }
    chain_result result;
    zelt_check_chain_rinit(&result, 1, 0, 0, kParams[0]);
    zelt_target_fpa_postivie_detection_by_map_reverse();
  }
}

// ---- checks of a loaded combined database ---------------------------------------------------

// The rules the walk reported, at most kMaxRules of them.
constexpr size_t kMaxRules = 64;
// The walk's callback has no context argument, so the destination is passed through this pointer.
// It is set only during the walk in CheckCombinedDatabase and points at a local vector there;
// CollectRule dereferences it without a null check.
std::vector<const pd_function_rule *> *reported_rules = nullptr;

int CollectRule(const char *name, const func_info *info, int in_dict, int in_extra,
                const pd_function_rule *rule) {
  TouchFunction(name, info, in_dict, in_extra, rule);
  // Functions reported without a rule, and rules past the cap, are still read by TouchFunction but
  // not kept. The cap bounds the later work to 64 rules x 2 scripts x 7 flows x 2 group keys =
  // 1792 checks, however many rules a damaged file claims.
  if (rule != nullptr && reported_rules->size() < kMaxRules) reported_rules->push_back(rule);
  return 0;
}

// Collects the rules first and checks them afterwards, outside the walk. The collected pointers
// are the library's own, so this must finish before the caller resets the library.
void CheckCombinedDatabase() {
  std::vector<const pd_function_rule *> rules;
  reported_rules = &rules;
  zelt_func_foreach(CollectRule);
  reported_rules = nullptr;

  AddParams();
  for (const char *script : {kScripts[0], kScripts[1]}) {
    zelt_set_cur_php_fname(script, nullptr, 1);
    for (const pd_function_rule *rule : rules) {
      char info[3];
      zelt_pd_database_make_info(rule, info);
      for (const char *flow : kFlows) {
        for (int group_key : {kGroupKeys[0], kGroupKeys[1]}) {
          FlowBuffer buffer(flow);
          chain_result result;
          zelt_pd_database_check(&result, rule, buffer.text, buffer.length, 1, 0, group_key);
        }
      }
    }
    chain_result result;
    zelt_check_chain_rinit(&result, 0, 0, 0, kParams[0]);
    // Clears what the previous check left in the shared result, so that the second request check
    // starts from zero bytes.
    std::memset(&result, 0, sizeof result);
    zelt_pd_database_check_rinit(&result, 0, 0, kFlows[0], std::strlen(kFlows[0]));
  }
}

}  // namespace

// Both statics are initialised once, on the first call, so one directory and one exit handler
// exist per process. The returned reference is valid until that handler runs.
const std::string &BaseDir() {
  static ProcessDir *dir = new ProcessDir();  // removed by the exit handler below
  static const bool registered = [] {
    std::atexit([] { delete dir; });
    return true;
  }();
  (void)registered;
  return dir->path();
}

bool MappedDumpAddressIsFree() {
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(kMappedDumpAddress));
  // PROT_NONE with MAP_NORESERVE claims the 64 MiB range without committing memory.
  // MAP_FIXED_NOREPLACE fails if anything already lies in the range, instead of mapping over it.
  void *got = mmap(want, kMappedDumpRoom, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return false;
  munmap(got, kMappedDumpRoom);
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
  // elsewhere, so success alone proves nothing and the addresses are compared. The answer holds
  // for this moment only, since the range is released again.
  return got == want;
}

// ---- legacy database ------------------------------------------------------------------------

// The loader stores the rules whitelist in the root it loads: a version 3 whitelist is installed
// beside every legacy database, so that the checks run over a root with a filled whitelist.
void InstallWhitelist() {
  WriteInstalled("rules_whitelist", rules::WhitelistV3File({{"", {80001}},
                                                            {"/var/www/html/index.php", {10002}},
                                                            {"/admin/upload.php", {120000}}}));
}

bool LoadAndCheckArenaDump(std::string_view bytes) {
  StartFresh();
  InstallWhitelist();
  WriteInstalled(".zelt-lock", "");
  WriteInstalled(".rules", bytes);
  const bool loaded = zelt_make_global_copy(nullptr) == ZELT_COPY_LOADED;
  if (loaded) CheckLegacyDatabase();
  ResetLibraryState();
  // BaseDir() is shared by the drivers, so a dump left here would still be in place for the next
  // one. The lock file does stay, which is why LoadAndCheckMappedDump removes it itself.
  RemoveInstalled(".rules");
  RemoveInstalled("rules_whitelist");
  return loaded;
}

bool LoadAndCheckMappedDump(std::string_view bytes) {
  StartFresh();
  InstallWhitelist();
  // The loader needs a ".rules" to choose the candidate; this one does not restore (no lock
  // file), so only the mapped form can load.
  RemoveInstalled(".zelt-lock");
  WriteInstalled(".rules", "");
  // Must come before ".rulesdump" is written: the mapped dump is then about ten seconds newer,
  // however quickly the two writes follow each other.
  Age(".rules", 10);
  WriteInstalled(".rulesdump", bytes);
  const bool loaded = zelt_make_global_copy(nullptr) == ZELT_COPY_LOADED;
  if (loaded) CheckLegacyDatabase();
  ResetLibraryState();
  RemoveInstalled(".rulesdump");
  RemoveInstalled("rules_whitelist");
  return loaded;
}

// Starts from zero bytes, so any header byte outside the four fields stays zero. data_size is
// recorded as given; the caller must append that many bytes. For 4096 bytes of arena the complete
// file is 32 + 4096 = 4128 bytes.
std::string MappedDumpHeader(uint64_t data_size) {
  std::string header(BRP_MMAP_DUMP_HEADER_SIZE, '\0');
  EncodeFixed32(header.data() + offsetof(mmapdumpfile, tag), BRP_MMAP_DUMP_TAG);
  EncodeFixed64(header.data() + offsetof(mmapdumpfile, mmap_ptr), kMappedDumpAddress);
  EncodeFixed64(header.data() + offsetof(mmapdumpfile, header_size), BRP_MMAP_DUMP_HEADER_SIZE);
  EncodeFixed64(header.data() + offsetof(mmapdumpfile, data_size), data_size);
  return header;
}

// ---- combined database ----------------------------------------------------------------------

bool LoadAndCheckCombined(std::string_view bytes) {
  StartFresh();
  WriteInstalled(".rules.v2", bytes);
  const bool loaded = zelt_pd_database_init() == 1;
  if (loaded) CheckCombinedDatabase();
  ResetLibraryState();
  RemoveInstalled(".rules.v2");
  return loaded;
}

// ---- rules whitelist ------------------------------------------------------------------------

uint64_t LoadAndCheckWhitelist(std::string_view bytes) {
  StartFresh();
  WriteInstalled("rules_whitelist", bytes);
  typed_map map;
  typed_map_init(&map);
  const int listing = open("/dev/null", O_WRONLY | O_CLOEXEC);
  zelt_read_whitelist_from_file2(&map, Installed("rules_whitelist").c_str(), listing);
  // The open may have failed and left -1; the read is made all the same and only the close is
  // skipped.
  if (listing >= 0) close(listing);

  // Counts by walking the map with a cursor, before any script is made current, so the result
  // reflects what the reader stored and not what the later lookups do.
  uint64_t lists = 0;
  map_cursor cursor = map_iter_();
  while (map_next_(&map.head, &cursor) != nullptr) ++lists;
  for (const char *script : {"", kScripts[0], kScripts[1], kScripts[2], kScripts[5]}) {
    zelt_set_cur_php_fname(script, &map, 1);
    for (uint32_t id : kRuleIds) {
      WhitelistTest(id);
      zelt_is_file_white_listed(id);
    }
  }
  // The map is a local that was handed to zelt_set_cur_php_fname, so its lists are freed and the
  // library is reset before it goes out of scope.
  zelt_free_rules_whitelist(&map);
  ResetLibraryState();
  return lists;
}

// ---- per-script rules -----------------------------------------------------------------------

bool LoadAndCheckScriptRules(std::string_view index, std::string_view rules) {
  StartFresh();
  WriteInstalled("phpvarnok.compiled.rules/autorules.slist", index);
  WriteInstalled("phpvarnok.compiled.rules/index.srule", rules);
  WriteInstalled("phpvarnok.compiled.rules/all.srule", rules);
  zelt_load_script_rules();

  // Becomes true when at least one of the six lookups, three scripts each under "*" and under the
  // current name, returns rules.
  bool any = false;
  AddParams();
  for (const char *script : {kScripts[0], kScripts[1], kScripts[5]}) {
    zelt_set_cur_php_fname(script, nullptr, 1);
    if (zelt_get_script_rules("*", script) != nullptr) any = true;
    if (zelt_get_script_rules(zelt_get_cur_php_fname(), script) != nullptr) any = true;
    for (const char *function : {kFunctions[0], kFunctions[1], kFunctions[2]}) {
      for (const char *flow : kFlows) {
        FlowBuffer buffer(flow);
        zelt_script_default_recognizer(function, buffer.text, buffer.length);
      }
    }
    chain_result result;
    FlowBuffer buffer(kFlows[1]);
    zelt_check_chain(nullptr, &result, 0, kFunctions[1], buffer.text, buffer.length, 0, 0);
  }
  ResetLibraryState();
  return any;
}

// ---- exclusion list -------------------------------------------------------------------------

int LoadAndCheckExclusion(std::string_view bytes) {
  StartFresh();
  WriteInstalled("pd-combined-compiled", bytes);
  zelt_load_exclude_list(nullptr);
  int matched = 0;
  for (const char *script : {kScripts[0], kScripts[5]}) {
    zelt_set_cur_php_fname(script, nullptr, 1);
    for (const char *param : kParams) {
      // Drops the previous parameter so that each test sees exactly one; otherwise an early match
      // would be counted again for the parameters after it.
      zelt_free_func_params_new();
      zelt_add_func_param_new(param, std::strlen(param));
      matched += zelt_check_exclude_list();
    }
  }
  ResetLibraryState();
  RemoveInstalled("pd-combined-compiled");
  return matched;
}

// ---- arena images ---------------------------------------------------------------------------

std::string ValidDumpFromImage(std::string_view image) {
  rules::DumpImage parsed;
  if (!rules::ParseDumpImage(std::string(image), &parsed)) return "";
  // Only the arena data and the entries are passed on, so the other header values of the input do
  // not reach the new dump.
  return rules::SerializeDumpImage(testing::MakeDumpImage(parsed.data, parsed.entries));
}

std::string ImageFromDump(std::string_view dump) {
  rules::DumpImage parsed;
  if (!rules::ParseDumpImage(std::string(dump), &parsed)) return "";
  // Replaces only the data. The header is kept as parsed, so its checksum still belongs to the
  // scrambled bytes.
  parsed.data = testing::PlainData(parsed);
  return rules::SerializeDumpImage(parsed);
}

std::string MappedBodyFromDump(std::string_view dump) {
  rules::DumpImage parsed;
  if (!rules::ParseDumpImage(std::string(dump), &parsed)) return "";
  std::string body = testing::PlainData(parsed);
  // The arena follows the 32-byte header inside the mapping, so offsets count from there. A target
  // of 0x100 becomes 0x3e5a00000000 + 0x20 + 0x100 = 0x3e5a00000120.
  const uint64_t arena = kMappedDumpAddress + BRP_MMAP_DUMP_HEADER_SIZE;
  for (const relocation_entry &e : parsed.entries) {
    // The size is tested first because size() - 8 is unsigned and would wrap for a shorter body.
    // With 100 bytes the last position accepted is 92. One entry out of range discards the whole
    // body.
    if (body.size() < 8 || e.pos > body.size() - 8) return "";
    EncodeFixed64(body.data() + e.pos, arena + e.target);
  }
  return body;
}

}  // namespace zelt::fuzz
