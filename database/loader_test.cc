/*
 * Drives zelt_make_global_copy and zelt_free_global_copy against real files in a temporary base
 * directory and checks which file was loaded, the code returned and what stays behind after a
 * failure or a release. Most tests write small databases that differ by signature, fix their
 * modification times, load, and then read the signature or the root's address to tell which file
 * won. The mapped-form tests also edit the file's bytes, so stored addresses are turned into file
 * offsets and back by way of the 32-byte header. The library's state is global to the process, so
 * the fixture resets it before a test and releases the copy after it. A mapped form must land at
 * its recorded address, so a mapping made by a test is released before the loader maps the same
 * file.
 */
#include "zelt/loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pcre.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/legacy_refusal.h"
#include "rules/combined_db_writer.h"
#include "rules/compiled_pcre.h"
#include "rules/legacy_db_writer.h"
#include "rules/whitelist_writer.h"
#include "testing/arena_fixture.h"
#include "testing/engine_fixture.h"
#include "testing/library_state.h"
#include "testing/pcre_corpus.h"
#include "testing/quiet_twins.h"
#include "testing/refusal_print.h"
#include "testing/temp_dir.h"
#include "zelt/chain.h"
#include "zelt/combined.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/settings.h"
#include "zelt/storage.h"

// ---------------------------------------------------------------------------------------------
// A seam on pcre_pattern_to_host_byte_order: this definition in the test program takes the
// place of the shared library's for every caller in the program and forwards to it, so that
// behaviour is unchanged; while `byte_order_calls` is set, each call is recorded as well.
// ---------------------------------------------------------------------------------------------

namespace {

// The pointers of one call as they were passed, not the bytes behind them. They may be followed
// only while the arena they point into is still loaded. The corpus test also uses this type as a
// plain pair of code and extra, with tables left NULL.
struct ByteOrderCall {
  const void *code;
  const void *extra;
  const unsigned char *tables;
};

// NULL switches recording off. A test points it at a local vector just before the call it watches
// and sets it back right after, ahead of any assertion that could leave the test, so that it does
// not outlive the vector.
std::vector<ByteOrderCall> *byte_order_calls = nullptr;

}  // namespace

// The name, C linkage and parameter types must match the library's declaration, because the
// dynamic linker binds the loader's call to this definition by symbol name alone. With another
// name the calls would go straight to PCRE and the recording tests would see none.
extern "C" int pcre_pattern_to_host_byte_order(pcre *code, pcre_extra *extra,
                                               const unsigned char *tables) {
  using Fn = int (*)(pcre *, pcre_extra *, const unsigned char *);
  // RTLD_NEXT looks for the symbol in the objects after this one, which finds PCRE's own function;
  // calling it by name here would recurse into this definition. The static keeps the address after
  // the first call.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pcre_pattern_to_host_byte_order"));
  // Recorded before forwarding, so a call is logged even when PCRE then rejects the pattern.
  if (byte_order_calls != nullptr) byte_order_calls->push_back({code, extra, tables});
  // Without a next definition the call reports an error and leaves the pattern as it was. The
  // loader ignores this result and judges the pattern by its own check afterwards.
  return real != nullptr ? real(code, extra, tables) : PCRE_ERROR_NULL;
}

namespace zelt {
namespace {

namespace fs = std::filesystem;
using rules::LegacyDatabase;
using testing::PrefixRule;
using rules::LegacyPattern;
using rules::LegacyRule;
using testing::TempDir;

// Relative to the base directory, like the strings of kCandidateA and kCandidateB in the loader,
// which sit in an unnamed namespace there. A path changed in one place must be changed in the
// other, or the loader looks for files the tests did not write.
constexpr char kRulesA[] = "sigs/PA_RULES_VERSION/.rules";
constexpr char kMappedA[] = "sigs/PA_RULES_VERSION/.rulesdump";
constexpr char kRulesB[] = ".rules";
constexpr char kMappedB[] = ".rulesdump";
constexpr char kLockFile[] = ".zelt-lock";

// A small database told apart from others by its signature.
LegacyDatabase DatabaseWithSig(int64_t sig) {
  // One rule with id 1000, one group that holds it, and one func_dict entry, "eval". The view test
  // looks up that key, and the whitelist files below name the same rule id, so both depend on
  // these values.
  LegacyDatabase db;
  db.db_sig = sig;
  db.rules.push_back(PrefixRule(1000, "e|"));
  db.groups.push_back({0, "general", 1, {1000}});
  db.func_dict.push_back({"eval", {'e', '+', 0}});
  return db;
}

// Gives -1 when nothing is loaded, which none of the signatures used here equals. With the
// combined database loaded it reads the empty root and so gives 0, not the combined signature.
int64_t LoadedSig() {
  if (global_copy_root == nullptr) return -1;
  const int64_t sig = global_copy_root->db_sig;
  return sig;
}

// A half-open range of addresses. A default-constructed one is empty and holds nothing, which the
// mapped-form test relies on when it writes no mapped file but still asks whether the root lies in
// the range.
struct MappedRange {
  uint64_t start = 0;  // the arena: mmap_ptr + 32
  uint64_t size = 0;
  bool Holds(const void *p) const {
    const uint64_t a = reinterpret_cast<uintptr_t>(p);
    // With start 1000 and size 100, the addresses 1000 to 1099 are inside and 1100 is not.
    return a >= start && a < start + size;
  }
};

// Takes the range from the file's header without mapping the file, so it works before, during and
// after a load. The file must be at least as long as the header, since the copy does not check its
// length.
MappedRange MappedRangeOf(const std::string &mapped_path) {
  const std::string bytes = rules::ReadFile(mapped_path);
  mmapdumpfile header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // The recorded address is that of the file's first byte, so the arena starts one header of 32
  // bytes further on.
  return {header.mmap_ptr + BRP_MMAP_DUMP_HEADER_SIZE, header.data_size};
}

// Sets access and modification time to a whole second. Call it after the last write to the file,
// because a write moves the modification time to the present. A failed assertion in here ends only
// this helper, and the test goes on with the failure recorded.
void SetMtime(const std::string &path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every test runs against its own installed base directory, with the lock file in place.
class LoaderTest : public ::testing::Test {
 protected:
  // The reset comes first, so that a copy or setting left by an earlier test cannot reach this
  // one. The lock file may stay empty: a record lock of length 0 covers the whole file whatever
  // its size.
  void SetUp() override {
    ResetLibraryState();
    ASSERT_EQ(zelt_set_opts_base_dir(dir_.path().c_str()), 0);
    rules::WriteFile(Path(kLockFile), "");
  }
  // The copy is released while the base directory still exists. Without this a mapping would
  // outlive the test and hold its address range in the same process.
  void TearDown() override {
    zelt_free_global_copy();
    zelt_set_opts_base_dir(nullptr);
  }

  std::string Path(const std::string &relative) const { return dir_.path() + "/" + relative; }

  // Creates the missing parents first. Candidate A needs "sigs/PA_RULES_VERSION", while for
  // candidate B the parent is the base directory itself and nothing is created. The file's time is
  // that of the write until SetMtime changes it.
  void WriteRules(const std::string &relative, const LegacyDatabase &db) {
    fs::create_directories(fs::path(Path(relative)).parent_path());
    rules::WriteRulesDump(db, Path(relative));
  }

  // A mapped form of `db` (not necessarily of the ".rules" file beside it).
  void WriteMapped(const std::string &relative, const LegacyDatabase &db) {
    // The mapped form is made from an arena dump, so the database is first written to a numbered
    // file of its own. The number keeps two calls in one test apart, and the name is none the
    // loader looks for.
    const std::string source = dir_.File("source-" + std::to_string(sources_++) + ".rules");
    rules::WriteRulesDump(db, source);
    testing::WriteQuietMappedDump(source, Path(relative));
  }

  TempDir dir_;
  int sources_ = 0;
};

// Covers the root and the five views, which must go together: a view left behind would point into
// a released arena. The database version and the current path are not looked at, since both may
// keep a value after a failed load or a release.
void ExpectNothingLoaded() {
  EXPECT_EQ(global_copy_root, nullptr);
  EXPECT_EQ(func_dict_view, nullptr);
  EXPECT_EQ(domain_map_view, nullptr);
  EXPECT_EQ(func_dict_extra_view, nullptr);
  EXPECT_EQ(fp_table_view, nullptr);
  EXPECT_EQ(target_set_view, nullptr);
}

// ---- selection --------------------------------------------------------------------------------

TEST_F(LoaderTest, NoDatabaseGivesTwoAndLeavesNothingLoaded) {
  // Starting from 1 shows that the load itself writes 0. It does so before it looks for any file,
  // so the version changes even though the load then fails.
  zelt_set_database_version(1);
  EXPECT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_NOT_LOADED);
  EXPECT_EQ(zelt_get_database_version(), 0);
  ExpectNothingLoaded();
}

// One choice between the two ".rules" files. The path is relative and goes through Path before it
// is compared.
struct CandidateCase {
  const char *name;
  std::optional<time_t> a_mtime;  // absent: no candidate A
  std::optional<time_t> b_mtime;
  int64_t expected_sig;  // 1 for A, 2 for B
  const char *expected_path;
};
// GoogleTest finds this by its name and argument types and prints the case name; otherwise it
// would dump the bytes of the struct. The other case types below have one for the same purpose.
void PrintTo(const CandidateCase &c, std::ostream *os) { *os << c.name; }

class LoaderCandidateTest : public LoaderTest,
                            public ::testing::WithParamInterface<CandidateCase> {};

// Each file that takes part gets its own signature, so the signature read after the load names the
// file. Times are set after writing, and no mapped form exists, so the arena dump of the chosen
// candidate is what gets restored.
TEST_P(LoaderCandidateTest, ChoosesTheNewerRulesFileBySecond) {
  const CandidateCase &c = GetParam();
  if (c.a_mtime) {
    WriteRules(kRulesA, DatabaseWithSig(1));
    SetMtime(Path(kRulesA), *c.a_mtime);
  }
  if (c.b_mtime) {
    WriteRules(kRulesB, DatabaseWithSig(2));
    SetMtime(Path(kRulesB), *c.b_mtime);
  }
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  EXPECT_EQ(LoadedSig(), c.expected_sig);
  EXPECT_EQ(std::string(zelt_get_current_db_path()), Path(c.expected_path));
  EXPECT_EQ(zelt_get_database_version(), 0);
}

// The three cases with both files put B 0, 1 and -1 seconds after A. The loader takes B only when
// A's second is strictly smaller, so 1700000000 against 1700000001 gives B, while equal seconds
// give A.
INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderCandidateTest,
    ::testing::Values(CandidateCase{"OnlyA", 1700000000, std::nullopt, 1, kRulesA},
                      CandidateCase{"OnlyB", std::nullopt, 1700000000, 2, kRulesB},
                      CandidateCase{"SameSecondTakesA", 1700000000, 1700000000, 1, kRulesA},
                      CandidateCase{"BOneSecondNewer", 1700000000, 1700000001, 2, kRulesB},
                      CandidateCase{"AOneSecondNewer", 1700000001, 1700000000, 1, kRulesA}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LoaderTest, SubSecondDifferencesDoNotCount) {
  WriteRules(kRulesA, DatabaseWithSig(1));
  WriteRules(kRulesB, DatabaseWithSig(2));
  // Both files share the second 1700000000, but B is later by almost 0.9 seconds. A comparison
  // that used the nanoseconds would choose B and give signature 2; the loader compares tv_sec
  // alone, sees a tie and takes A.
  const struct timespec a[2] = {{1700000000, 100}, {1700000000, 100}};
  const struct timespec b[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path(kRulesA).c_str(), a, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, Path(kRulesB).c_str(), b, 0), 0);
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  EXPECT_EQ(LoadedSig(), 1);
}

TEST_F(LoaderTest, LegacyLoadSetsTheViewsIntoTheRoot) {
  WriteRules(kRulesB, DatabaseWithSig(7));
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  // A byte pointer, so that the offsets below count bytes and not whole db_root records.
  auto *root = reinterpret_cast<unsigned char *>(global_copy_root);
  ASSERT_NE(root, nullptr);
  // The offsets are part of the stored format: the loader uses the root in place in the arena,
  // without converting it. A field moved in db_root would make existing files read wrongly even if
  // the program still compiled and agreed with itself.
  EXPECT_EQ(reinterpret_cast<unsigned char *>(func_dict_view), root + 8);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(domain_map_view), root + 40);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(func_dict_extra_view), root + 240);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(fp_table_view), root + 272);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(target_set_view), root + 2368);
  // Goes through the view to a stored entry, which shows that the map's own pointers were
  // relocated as well, not just that the view has the right address.
  EXPECT_NE(map_get_(&func_dict_view->head, "eval"), nullptr);
}

// ---- the mapped form ----------------------------------------------------------------------

enum class MappedState { kMissing, kSameSecond, kNewer, kOneSecondOlder, kBadTag, kTaken };

// One state of the mapped file beside a valid ".rules", with or without the lock file. The lock
// file matters only when the loader has to read the arena dump.
struct MappedCase {
  const char *name;
  MappedState state;
  bool lock_file;
  bool expect_mapped;  // else the ".rules" file, or nothing without the lock file
};
void PrintTo(const MappedCase &c, std::ostream *os) { *os << c.name; }

class LoaderMappedFormTest : public LoaderTest,
                             public ::testing::WithParamInterface<MappedCase> {};

// ".rules" holds signature 1, ".rulesdump" the mapped form of another database (signature 2),
// so the signature tells which file was loaded.
TEST_P(LoaderMappedFormTest, UsesTheMappedFormWhenNotOlderAndMappable) {
  const MappedCase &c = GetParam();
  const time_t t = 1700000000;
  WriteRules(kRulesB, DatabaseWithSig(1));
  SetMtime(Path(kRulesB), t);
  // SetUp has created the lock file, so the cases without one have to take it away again before
  // the load.
  if (!c.lock_file) fs::remove(Path(kLockFile));
  void *placeholder = MAP_FAILED;
  MappedRange range;
  // When the mapped form is missing, range stays empty, and the later check that the root lies
  // outside it holds for any address.
  if (c.state != MappedState::kMissing) {
    WriteMapped(kMappedB, DatabaseWithSig(2));
    range = MappedRangeOf(Path(kMappedB));
    // Indexed by the value of MappedState, so the entries must stay in the enumerators' order.
    // kOneSecondOlder has the value 3 and takes -1, which gives 1699999999 against 1700000000 for
    // ".rules". A new enumerator needs an entry here.
    const time_t offsets[] = {0, 0, 1, -1, 0, 0};
    SetMtime(Path(kMappedB), t + offsets[static_cast<int>(c.state)]);
  }
  if (c.state == MappedState::kBadTag) {
    // Opening for both reading and writing keeps the contents, so the put below replaces only the
    // first byte. Opening for writing alone would truncate the file, and it would be refused for
    // its length instead.
    std::fstream f(Path(kMappedB), std::ios::in | std::ios::out | std::ios::binary);
    f.put(27);
    f.close();
    // The write above moved the file's time, so it is set again. The file must not be older than
    // ".rules", or it would be passed over for its age and the changed byte would not be looked
    // at.
    SetMtime(Path(kMappedB), t);
  }
  if (c.state == MappedState::kTaken) {
    // Another mapping over the recorded range: the file cannot land where its pointers point.
    void *want = reinterpret_cast<void *>(range.start - BRP_MMAP_DUMP_HEADER_SIZE);
    // PROT_NONE reserves the addresses without giving access to them. MAP_FIXED_NOREPLACE fails
    // where a plain fixed mapping would silently replace what is there, and the comparison that
    // follows also catches a kernel that ignores the flag and maps elsewhere.
    placeholder = mmap(want, range.size + BRP_MMAP_DUMP_HEADER_SIZE, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(placeholder, want);
  }

  const int result = zelt_make_global_copy(nullptr);
  if (c.expect_mapped) {
    ASSERT_EQ(result, ZELT_COPY_LOADED);
    EXPECT_EQ(LoadedSig(), 2);
    // The signature names the file, and the address shows how it was read: a root inside the
    // recorded range belongs to the mapping, while a restored dump lives on the heap.
    EXPECT_TRUE(range.Holds(global_copy_root));
  } else if (c.lock_file) {
    ASSERT_EQ(result, ZELT_COPY_LOADED);
    EXPECT_EQ(LoadedSig(), 1);
    EXPECT_FALSE(range.Holds(global_copy_root));
  } else {
    // The mapped form was passed over for its age and the dump cannot be read without its lock, so
    // no source is left. The loader then releases everything and clears the root.
    EXPECT_EQ(result, ZELT_COPY_NOT_LOADED);
    ExpectNothingLoaded();
  }
  // The loader sets the path to the chosen candidate's ".rules" before it tries either form, so
  // the path is the same when the mapped form is used and when the load fails.
  EXPECT_EQ(std::string(zelt_get_current_db_path()), Path(kRulesB));
  if (placeholder != MAP_FAILED) munmap(placeholder, range.size + BRP_MMAP_DUMP_HEADER_SIZE);
}

INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderMappedFormTest,
    ::testing::Values(MappedCase{"Missing", MappedState::kMissing, true, false},
                      MappedCase{"SameSecond", MappedState::kSameSecond, true, true},
                      MappedCase{"Newer", MappedState::kNewer, true, true},
                      MappedCase{"OneSecondOlder", MappedState::kOneSecondOlder, true, false},
                      MappedCase{"BadTag", MappedState::kBadTag, true, false},
                      MappedCase{"AddressTaken", MappedState::kTaken, true, false},
                      // The mapped form is opened without the lock; the dump needs it.
                      MappedCase{"MappedWithoutLockFile", MappedState::kSameSecond, false, true},
                      MappedCase{"DumpWithoutLockFile", MappedState::kOneSecondOlder, false,
                                 false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- refused files --------------------------------------------------------------------------

TEST_F(LoaderTest, DamagedRulesGivesTwo) {
  WriteRules(kRulesB, DatabaseWithSig(1));
  std::string bytes = rules::ReadFile(Path(kRulesB));
  // Flips one bit ten bytes before the end of the file. There is no mapped form beside it and no
  // other candidate, so the refused restore ends the load.
  bytes[bytes.size() - 10] ^= 0x40;
  rules::WriteFile(Path(kRulesB), bytes);
  EXPECT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_NOT_LOADED);
  ExpectNothingLoaded();
  // The path still names the refused file, because it is set before the file is read and a failed
  // load does not clear it.
  EXPECT_EQ(std::string(zelt_get_current_db_path()), Path(kRulesB));
}

// Arenas that restore but hold no usable root.
struct NoRootCase {
  // One arena that is intact as a dump but gives no usable root. The builder is a plain function
  // pointer, so the lambdas below cannot capture anything.
  const char *name;
  uint64_t arena_size;
  bool (*build)(void *arena);
};
void PrintTo(const NoRootCase &c, std::ostream *os) { *os << c.name; }

class LoaderNoRootTest : public LoaderTest,
                         public ::testing::WithParamInterface<NoRootCase> {};

TEST_P(LoaderNoRootTest, GivesThreeAndLeavesNothingLoaded) {
  testing::TwinArenas arenas(GetParam().arena_size);
  ASSERT_TRUE(arenas.Build(GetParam().build));
  ASSERT_EQ(arenas.Dump(Path(kRulesB)), 0);
  // The file itself was restored, so the result differs from that of a damaged file.
  // CheckLegacyArena finds no root, or one that does not lie whole in the arena, and the loader
  // maps both refusals to this code after releasing the arena.
  EXPECT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_NO_ROOT);
  ExpectNothingLoaded();
}

INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderNoRootTest,
    ::testing::Values(
        NoRootCase{"NoPointerTable", 4096,
                   [](void *a) { return brp_malloc(a, 64) != nullptr; }},
        NoRootCase{"EmptySlotZero", 4096,
                   [](void *a) {
                     // The pointer table exists, but its slot 0 is left unset. The loader gets
                     // NULL for pointer number 0, as it does for an arena with no table at all.
                     return brp_make_pointers_table(a, 4) == 0 && brp_malloc(a, 64) != nullptr;
                   }},
        // Slot 0 points at a block too close to the arena's end to hold a db_root.
        NoRootCase{"RootPastTheEnd", 256,
                   [](void *a) {
                     // The root would need more than 2368 bytes, since target_set begins at that
                     // offset, and this arena has 256. Slot 0 is a valid pointer here, so the
                     // refusal comes from the size check and not from a missing root.
                     if (brp_make_pointers_table(a, 4) != 0) return false;
                     void *block = brp_malloc(a, 16);
                     brp_set_pointer_to_number(a, 0, block);
                     return block != nullptr;
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- explicit dump path -----------------------------------------------------------------------

TEST_F(LoaderTest, ExplicitDumpPathSkipsTheChoice) {
  // Three databases are on offer: the legacy candidate with signature 1, a combined one that the
  // normal choice would take first, and the named file with signature 3. Getting 3 shows that
  // neither of the others was considered.
  WriteRules(kRulesB, DatabaseWithSig(1));
  rules::WriteCombinedDatabase(rules::CombinedDatabase{}, Path(rules::kCombinedSecondFile));
  const std::string elsewhere = dir_.File("elsewhere.rules");
  rules::WriteRulesDump(DatabaseWithSig(3), elsewhere);
  copy_request request = {elsewhere.c_str(), nullptr};
  ASSERT_EQ(zelt_make_global_copy(&request), ZELT_COPY_LOADED);
  EXPECT_EQ(LoadedSig(), 3);
  EXPECT_EQ(zelt_get_database_version(), 0);
  // An explicit load does not set the current path, so it stays empty after the fixture's reset
  // and does not name the file that was loaded.
  EXPECT_STREQ(zelt_get_current_db_path(), "");
  EXPECT_NE(fp_table_view, nullptr);
}

TEST_F(LoaderTest, ExplicitDumpPathThatIsDamagedGivesTwo) {
  // The file is not written at all, so the restore fails on a missing file. The lock is granted
  // first, which means that any copy loaded before would be released by this call even though it
  // fails.
  const std::string missing = dir_.File("missing.rules");
  copy_request request = {missing.c_str(), nullptr};
  EXPECT_EQ(zelt_make_global_copy(&request), ZELT_COPY_NOT_LOADED);
  ExpectNothingLoaded();
}

TEST_F(LoaderTest, ExplicitDumpPathWithoutLockFileGivesOneAndKeepsTheLoadedCopy) {
  rules::WriteCombinedDatabase(rules::CombinedDatabase{}, Path(rules::kCombinedSecondFile));
  // Something has to be loaded first, so that keeping it can be observed. The combined database
  // also gives version 1, which an explicit load would have turned into 0.
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  ASSERT_EQ(zelt_get_database_version(), 1);
  // Removed only now, after the first load, so that the explicit load is the one that finds no
  // lock file.
  fs::remove(Path(kLockFile));
  const std::string elsewhere = dir_.File("elsewhere.rules");
  rules::WriteRulesDump(DatabaseWithSig(3), elsewhere);
  copy_request request = {elsewhere.c_str(), nullptr};
  EXPECT_EQ(zelt_make_global_copy(&request), ZELT_COPY_NO_LOCK_FILE);
  // The loader opens and locks the lock file before it releases anything. Were the release moved
  // ahead of the lock, a missing lock file would cost the host its working database.
  EXPECT_EQ(global_copy_root, &empty_root);
  EXPECT_EQ(zelt_get_database_version(), 1);
}

// ---- the lock -------------------------------------------------------------------------------

// A child process that holds a write lock on the whole lock file until told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::string &path) {
    // Two pipes tie the processes together: on the first the child reports with one byte whether
    // it has the lock, and on the second it waits for the parent to close its end. A failed pipe
    // leaves held_ false, which the tests assert on.
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    // The lock needs a process of its own: POSIX record locks belong to a process, and a second
    // request from the same process would be granted instead of blocked. The tests create the
    // holder before they start a thread, so the fork copies a single-threaded process.
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its copy of the write end. A pipe reports end of file only when all
      // its writers are closed, so with this copy open the child would wait for itself forever.
      close(release[1]);
      // A write lock is granted only on a descriptor that is open for writing, so O_RDONLY would
      // not do here.
      const int fd = open(path.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // F_SETLK does not wait: if someone else holds the file the child reports 0 at once. l_start
      // and l_len stay zero from the initialiser, which covers the whole file.
      const char ok = (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) ? 1 : 0;
      // _exit skips the exit handlers and the flushing of output buffers that the child copied
      // from the test program, which would otherwise run or appear twice.
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      char c;
      // Nothing is ever written to this pipe, so the read returns when the parent closes its end
      // and retries only after a signal. The exit that follows drops the lock, as the kernel
      // releases a process's record locks when it ends.
      while (read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    // Closed before the read below, so that a child that dies early gives end of file and held_
    // false, and not a parent waiting on its own write end.
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char ok = 0;
    // The read blocks until the child has tried the lock, so once the constructor returns with
    // held_ true the lock is in place and a load started afterwards has to wait.
    held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~LockHolder() { Release(); }

  bool held() const { return held_; }
  // The pipe is closed before waiting for the child, since the child ends only after that close;
  // the other order would deadlock. When this returns the child is gone and the lock with it. The
  // -1 values make a second call harmless, which the destructor depends on after an explicit
  // release.
  void Release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

// True when /proc/locks lists a blocked request of this process (a "->" line with its pid).
bool ProcessWaitsForLock() {
  std::ifstream locks("/proc/locks");
  // The spaces keep the number whole: process 12 must not be found in a line about process 123. A
  // lock is listed under its process, so the request of the loading thread shows up here as well.
  const std::string pid = " " + std::to_string(getpid()) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(pid) != std::string::npos) return true;
  }
  return false;
}

// The same ".rules" file is read either way: named in the request, or found by the loader's own
// choice. The two paths take the lock in different functions and differ in what they release
// first.
struct LockCase {
  const char *name;
  bool explicit_path;
};
void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class LoaderLockTest : public LoaderTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LoaderLockTest, ReadingARulesDumpWaitsForTheWriterAndThenProceeds) {
  WriteRules(kRulesB, DatabaseWithSig(5));
  const std::string rules = Path(kRulesB);
  copy_request request = {rules.c_str(), nullptr};
  copy_request *arg = GetParam().explicit_path ? &request : nullptr;

  LockHolder writer(Path(kLockFile));
  ASSERT_TRUE(writer.held());
  // -1 means that the load has not returned yet. It is atomic because the loading thread stores it
  // while this thread polls it.
  std::atomic<int> result{-1};
  std::thread loading([&] { result = zelt_make_global_copy(arg); });

  bool waited = false;
  // Polls up to 2000 times with 5 ms between tries, so about ten seconds at most. It ends early
  // when the blocked request is seen, or when the load returns without waiting.
  for (int i = 0; i < 2000 && !waited && result == -1; ++i) {
    waited = ProcessWaitsForLock();
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // These two checks must not be ASSERT: leaving the test here would destroy a thread that is
  // still joinable, which terminates the whole program.
  EXPECT_TRUE(waited);
  EXPECT_EQ(result, -1);
  // The release has to come before the join, because the loading thread cannot finish while the
  // lock is held.
  writer.Release();
  loading.join();
  EXPECT_EQ(result, ZELT_COPY_LOADED);
  EXPECT_EQ(LoadedSig(), 5);
}

// Does nothing but must be installed. By default SIGALRM ends the process, and an ignored signal
// would not interrupt the wait; a handler that returns makes fcntl fail with EINTR.
void OnAlarm(int) {}

// A timer signal ends the wait for the lock: the explicit path gives 4 and keeps what was
// loaded, the choice gives 2 and leaves nothing loaded.
TEST_P(LoaderLockTest, AnInterruptedWaitFails) {
  // The two forms carry different signatures. The first load takes the mapped form, signature 6,
  // which needs no lock and is the copy whose fate is checked after the failed load.
  WriteRules(kRulesB, DatabaseWithSig(5));
  WriteMapped(kMappedB, DatabaseWithSig(6));
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);  // the mapped form, no lock
  ASSERT_EQ(LoadedSig(), 6);
  db_root *loaded = global_copy_root;
  // Without its mapped form the choice has to read the dump, and so to wait for the lock. The copy
  // already loaded survives the removal, since a mapping keeps the contents of an unlinked file.
  if (!GetParam().explicit_path) fs::remove(Path(kMappedB));

  LockHolder writer(Path(kLockFile));
  ASSERT_TRUE(writer.held());
  struct sigaction action = {};
  struct sigaction old_action;
  action.sa_handler = OnAlarm;  // no SA_RESTART: the wait returns EINTR
  ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
  // The first pair is the interval, zero, so the timer fires once; the second is the delay of
  // 200000 microseconds, 0.2 seconds. The loader does not retry an interrupted wait, so one signal
  // is enough.
  const struct itimerval timer = {{0, 0}, {0, 200000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  const std::string rules = Path(kRulesB);
  copy_request request = {rules.c_str(), nullptr};
  const int result = zelt_make_global_copy(GetParam().explicit_path ? &request : nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  // The difference lies in the order of steps. An explicit load waits for the lock before it
  // releases the old copy, while the choice releases it at the very start and then has nothing to
  // go back to when the wait fails.
  if (GetParam().explicit_path) {
    EXPECT_EQ(result, ZELT_COPY_LOCK_FAILED);
    EXPECT_EQ(global_copy_root, loaded);
    EXPECT_EQ(LoadedSig(), 6);
  } else {
    EXPECT_EQ(result, ZELT_COPY_NOT_LOADED);
    ExpectNothingLoaded();
  }
}

INSTANTIATE_TEST_SUITE_P(Loader, LoaderLockTest,
                         ::testing::Values(LockCase{"Choice", false},
                                           LockCase{"ExplicitPath", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- whitelists -----------------------------------------------------------------------------

struct WhitelistCase {
  // One requested application name and the key that tells which whitelist was read. With
  // with_request false a NULL request is passed and app_name is not used.
  const char *name;
  bool with_request;
  const char *app_name;
  const char *expected_key;  // NULL: no list
};
void PrintTo(const WhitelistCase &c, std::ostream *os) { *os << c.name; }

class LoaderWhitelistChoiceTest : public LoaderTest,
                                  public ::testing::WithParamInterface<WhitelistCase> {};

TEST_P(LoaderWhitelistChoiceTest, LoadsTheApplicationsWhitelistIntoTheRoot) {
  const WhitelistCase &c = GetParam();
  WriteRules(kRulesB, DatabaseWithSig(1));
  fs::create_directories(Path("applications"));
  // Each file holds a different key, so the keys present after the load name the file. All four
  // exist in all cases, so a wrong choice shows up as another key and not just as an empty list.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"rules_whitelist", "/default.php"},
      {"applications/shop_rules_whitelist", "/shop.php"},
      {"applications/-_rules_whitelist", "/dash.php"},
      {"applications/-1_rules_whitelist", "/minus-one.php"},
  };
  for (const auto &[file, key] : files) {
    rules::WriteWhitelistFile(Path(file), rules::WhitelistV4File({{key, {1000}}}));
  }
  copy_request request = {nullptr, c.app_name};
  ASSERT_EQ(zelt_make_global_copy(c.with_request ? &request : nullptr), ZELT_COPY_LOADED);
  map_head *map = &global_copy_root->rules_whitelist.head;
  // Looks for all four keys, so a list that was merged from two files would fail as well as a
  // missing one. With expected_key NULL none of them may be there.
  for (const auto &[file, key] : files) {
    const bool expected = c.expected_key != nullptr && key == c.expected_key;
    EXPECT_EQ(map_get_(map, key.c_str()) != nullptr, expected) << key;
  }
}

// The loader looks at the first two characters only, so "-1x" counts as "-1" and selects the
// default list, although "applications/-1_rules_whitelist" exists. A lone "-" is an ordinary name.
// An application without a file gets an empty list and does not fall back to the default one.
INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderWhitelistChoiceTest,
    ::testing::Values(WhitelistCase{"NoRequest", false, nullptr, "/default.php"},
                      WhitelistCase{"NoName", true, nullptr, "/default.php"},
                      WhitelistCase{"MinusOne", true, "-1", "/default.php"},
                      WhitelistCase{"MinusOneAndMore", true, "-1x", "/default.php"},
                      WhitelistCase{"Application", true, "shop", "/shop.php"},
                      WhitelistCase{"JustAMinus", true, "-", "/dash.php"},
                      WhitelistCase{"NoSuchApplication", true, "nosuch", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the byte-order walk ----------------------------------------------------------------------

// Pattern "^pN$", identified after the load by what it matches.
LegacyPattern Numbered(int n, bool study = false) {
  // The anchors keep the numbers apart: "^p1$" matches "p1" but not "p10", so one match is enough
  // to identify a pattern.
  LegacyPattern p;
  p.regex = "^p" + std::to_string(n) + "$";
  p.study = study;
  return p;
}

// A pattern the walk must skip: kept in the file, but with a count of 0.
LegacyPattern Uncounted(int n) {
  // The code is compiled and stored as usual and only the count says that the slot is unused. The
  // walk must go by the count, and not by whether the pointer is set.
  LegacyPattern p = Numbered(n);
  p.count = 0;
  return p;
}

// Tries "p0" to "p99" and returns the first that matches. It gives -1 both when nothing matches
// and when PCRE refuses the pattern, which happens to one whose header is still in the other byte
// order. The 30 integers leave room for ten offset pairs, so a match gives a positive result and
// not 0.
int NumberOf(const void *code) {
  int ovector[30];
  for (int n = 0; n < 100; ++n) {
    const std::string subject = "p" + std::to_string(n);
    if (pcre_exec(static_cast<const pcre *>(code), nullptr, subject.c_str(),
                  static_cast<int>(subject.size()), 0, 0, ovector, 30) > 0) {
      return n;
    }
  }
  return -1;
}

// The walk reads the text and the flow pattern of such an entry, so both are filled in.
LegacyRule FpEntry(LegacyPattern pattern) {
  LegacyRule entry;
  entry.value_class = "B";
  entry.flow_pattern = std::move(pattern);
  return entry;
}

// The database of the byte-order walk: patterns p0 to p9 counted, in database order, and
// p90 to p94 stored with a count of 0 (or, p92, in a slot that is not a pattern's).
LegacyDatabase DatabaseWithNumberedPatterns() {
  // Fifteen patterns in all: three of the parameters, eight in the first rule with its table,
  // three in the second rule and one in the root's table. The numbers 0 to 9 follow the order in
  // which ConvertPatterns visits them, so a change of that order shows up as a changed sequence.
  LegacyDatabase db;
  db.param_patterns = {{Numbered(0, true), 1}, {Uncounted(90), 0}, {Numbered(1), 0}};
  LegacyRule first;
  first.rule_id = 1;
  first.flow_pattern = Numbered(2, true);
  first.match1 = {MATCH_KIND_PATTERN, std::nullopt, std::nullopt, Numbered(3)};
  first.match2 = {MATCH_KIND_PATTERN, std::nullopt, std::nullopt, Uncounted(91)};
  // This pattern is counted, yet the walk must pass it over because the slot's kind is a prefix.
  // It covers the test on match_kind, where the other skipped patterns cover the test on the
  // count.
  first.match3 = {MATCH_KIND_PREFIX, "x", std::nullopt, Numbered(92)};
  first.fp_table.keys = {{"/k1.php", {FpEntry(Numbered(4)), FpEntry(Uncounted(93)),
                                      FpEntry(Numbered(5))}},
                         {"/k2.php", {FpEntry(Numbered(6))}}};
  LegacyRule second = PrefixRule(2, "e|");
  second.flow_pattern = Uncounted(94);
  second.match2 = {MATCH_KIND_PATTERN, std::nullopt, std::nullopt, Numbered(7)};
  second.match3 = {MATCH_KIND_PATTERN, std::nullopt, std::nullopt, Numbered(8)};
  db.rules = {first, second};
  db.fp_table.keys = {{"***", {FpEntry(Numbered(9))}}};
  return db;
}

uint64_t Addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A compiled pattern of the mapped file: its number (what it matches) and the file offsets of its header and of its study data (0 when it has none).
struct StoredPattern {
  int number;
  uint64_t code_offset;
  uint64_t study_offset;
};

// Every compiled pattern of a mapped file, whatever its count or slot kind, found by mapping
// the file without the load-time walk (the patterns are then as written, in host order) and
// following the records that hold patterns.
std::vector<StoredPattern> StoredPatternsOf(const std::string &mapped_path) {
  // An unusable file gives an empty list, which the callers catch by asserting the expected number
  // of patterns before they go on.
  std::vector<StoredPattern> found;
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(mapped_path.c_str(), &release);
  if (arena == nullptr) return found;
  const auto *root = static_cast<const db_root *>(brp_get_pointer_with_number(arena, 0));
  // The mapping begins one header before the arena, so subtracting this address gives a file
  // offset. A pattern 64 bytes into the arena is at offset 96 of the file.
  const uint64_t file_start = Addr(arena) - BRP_MMAP_DUMP_HEADER_SIZE;
  const auto add = [&](const void *code, const void *extra) {
    if (code == nullptr) return;
    pcre_extra e = {};  // unaligned in the arena
    if (extra != nullptr) std::memcpy(&e, extra, sizeof e);
    // study_data means something only when its flag is set, so the pointer is turned into an
    // offset only then. Offset 0 is free to mean none, because the file's header lies there.
    const bool studied = (e.flags & PCRE_EXTRA_STUDY_DATA) != 0;
    // The number is found by running the pattern now, while it is in host order. After
    // StoreInOtherByteOrder has changed the bytes it could no longer be identified this way.
    found.push_back({NumberOf(code), Addr(code) - file_start,
                     studied ? Addr(e.study_data) - file_start : 0});
  };
  const auto add_fp_table = [&](const fp_table &table) {
    // The array is checked for NULL in the loop condition, since a table may have a count without
    // an array.
    for (int32_t i = 0; table.entry_lists != nullptr && i < table.entry_list_count; ++i) {
      for (const chain_rule *e = table.entry_lists[i].first; e != nullptr; e = e->next) {
        add(e->flow_pattern.code, e->flow_pattern.extra);
      }
    }
  };
  for (const param_pattern *p = root->param_patterns; p != nullptr; p = p->next) add(p->code, p->extra);
  for (const chain_rule *r = root->rule_list; r != nullptr; r = r->next) {
    // Takes all four slots without looking at kind or count, which is how the patterns that the
    // loader skips get into the list too.
    for (const pattern_slot *slot : {&r->flow_pattern, &r->match1.pattern, &r->match2.pattern,
                                     &r->match3.pattern}) {
      add(slot->code, slot->extra);
    }
    add_fp_table(r->fp_table);
  }
  add_fp_table(root->fp_table);
  // The range has to be free again before the loader maps this file; a mapping left here would
  // make it fall back to the arena dump. The entries returned hold offsets, so they stay valid.
  release(arena);
  return found;
}

// Copies through a local variable because the stored records need not be aligned. Swapping the
// same field twice restores it.
void Swap32At(std::string &bytes, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  v = __builtin_bswap32(v);
  std::memcpy(bytes.data() + at, &v, 4);
}

void Swap16At(std::string &bytes, uint64_t at) {
  uint16_t v;
  std::memcpy(&v, bytes.data() + at, 2);
  v = __builtin_bswap16(v);
  std::memcpy(bytes.data() + at, &v, 2);
}

// Stores the pattern as a machine of the other byte order would have: the header's 32-bit
// fields (offsets 0 to 20) and 16-bit fields (24 to 46) swapped, and its study data's size,
// flags and minimum length (offsets 0, 4 and 40).
void StoreInOtherByteOrder(std::string &bytes, const StoredPattern &p) {
  // Six 32-bit fields, then twelve 16-bit ones up to offset 46. The eight bytes at 48, the tables
  // address, stay as they are: they are zero in a stored pattern, and zero reads the same in both
  // orders.
  for (uint64_t at = 0; at <= 20; at += 4) Swap32At(bytes, p.code_offset + at);
  for (uint64_t at = 24; at <= 46; at += 2) Swap16At(bytes, p.code_offset + at);
  if (p.study_offset != 0) {
    for (uint64_t at : {0, 4, 40}) Swap32At(bytes, p.study_offset + at);
  }
}

// The pattern of the loaded mapping at a file offset of the mapped form.
const void *LoadedPattern(const MappedRange &range, uint64_t code_offset) {
  // The reverse of the offset computed above: with a header of 32 bytes, file offset 96 is 64
  // bytes into the arena. Valid while the mapping is loaded.
  return reinterpret_cast<const void *>(range.start - BRP_MMAP_DUMP_HEADER_SIZE + code_offset);
}

// Every counted pattern stored in the other byte order is handed to PCRE, in database order,
// with the library's own tables, and matches afterwards; a pattern already in host byte order
// is not handed over (the conversion would change nothing in it), nor is an uncounted one.
TEST_F(LoaderTest, EveryStoredPatternInTheOtherByteOrderIsConvertedInDatabaseOrder) {
  WriteRules(kRulesB, DatabaseWithNumberedPatterns());
  // Made from the very ".rules" beside it, so both forms hold the same patterns. The signature
  // cannot tell them apart here, and the test checks the root's address instead.
  testing::WriteQuietMappedDump(Path(kRulesB), Path(kMappedB));
  const std::vector<StoredPattern> stored = StoredPatternsOf(Path(kMappedB));
  ASSERT_EQ(stored.size(), 15u);
  // The even ones and every uncounted one in the other byte order.
  std::string bytes = rules::ReadFile(Path(kMappedB));
  // Of the counted patterns the even ones are swapped, 0, 2, 4, 6 and 8, and the odd ones stay in
  // host order. The uncounted ones are all swapped, so that a conversion made by mistake would
  // show.
  const auto reversed = [](int n) { return n % 2 == 0 || n >= 90; };
  for (const StoredPattern &p : stored) {
    if (reversed(p.number)) StoreInOtherByteOrder(bytes, p);
  }
  rules::WriteFile(Path(kMappedB), bytes);
  // Both times are set after the last write and are equal, which is enough for the mapped form to
  // be used.
  SetMtime(Path(kRulesB), 1700000000);
  SetMtime(Path(kMappedB), 1700000000);

  std::vector<ByteOrderCall> calls;
  // Recording covers the load alone. It is switched off before the assertion on the result, so a
  // failed load cannot leave the pointer aimed at a vector that is gone.
  byte_order_calls = &calls;
  const int result = zelt_make_global_copy(nullptr);
  byte_order_calls = nullptr;
  ASSERT_EQ(result, ZELT_COPY_LOADED);
  const MappedRange range = MappedRangeOf(Path(kMappedB));
  ASSERT_TRUE(range.Holds(global_copy_root));

  std::vector<int> numbers;
  for (const ByteOrderCall &call : calls) {
    // The conversion happens in place, so the recorded address now holds a pattern in host order
    // that can be run. This needs the copy to be still loaded.
    numbers.push_back(NumberOf(call.code));
    EXPECT_EQ(call.tables, nullptr);
    // Of the patterns handed over only p0 and p2 were studied, so only they come with a
    // pcre_extra. The others must be passed with NULL.
    const bool studied = numbers.back() == 0 || numbers.back() == 2;
    EXPECT_EQ(call.extra != nullptr, studied) << "pattern p" << numbers.back();
  }
  // The own table's keys are stored sorted; /k1.php comes before /k2.php either way.
  EXPECT_EQ(numbers, (std::vector<int>{0, 2, 4, 6, 8}));
  // Looks at the outcome in memory for all fifteen: p4 was swapped and converted and gives 4, p7
  // was left alone and gives 7, while p90 was swapped and skipped and so gives -1.
  for (const StoredPattern &p : stored) {
    const void *code = LoadedPattern(range, p.code_offset);
    // An uncounted pattern is not converted: PCRE still refuses it.
    EXPECT_EQ(NumberOf(code), p.number < 90 || !reversed(p.number) ? p.number : -1)
        << "pattern p" << p.number;
  }
}

// Private_Dirty of /proc/self/smaps summed over the mappings that overlap [start, end): the
// bytes of those pages this process has written.
uint64_t PrivateDirtyBytes(uint64_t start, uint64_t end) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  uint64_t kib = 0;
  while (std::getline(smaps, line)) {
    unsigned long from = 0;
    unsigned long to = 0;
    // Tells the line that opens a mapping from the attribute lines below it. In "00400000-00452000
    // r-xp 00000000 08:02" the first colon comes after the first space, while in "Private_Dirty: 4
    // kB" it comes before.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      // Two half-open ranges overlap when each starts before the other ends. The flag holds for
      // the attribute lines that follow, until the next mapping begins.
      inside = from < end && to > start;
    } else if (inside && line.rfind("Private_Dirty:", 0) == 0) {
      // stoull skips the padding in front of the number and stops at the unit behind it.
      kib += std::stoull(line.substr(std::strlen("Private_Dirty:")));
    }
  }
  return kib * 1024;
}

// Loading a mapped form whose patterns are all in host byte order writes no page of the
// mapping (each process that loads it keeps sharing the page cache's pages), every pattern is
// read (the walk touched it) and still matches what it matched.
TEST_F(LoaderTest, LoadingAMappedFormInHostByteOrderWritesNoPageOfIt) {
  WriteRules(kRulesB, DatabaseWithNumberedPatterns());
  testing::WriteQuietMappedDump(Path(kRulesB), Path(kMappedB));
  // This maps the file as well, but releases it before the load, so what it touched does not count
  // in the measurement below.
  const std::vector<StoredPattern> stored = StoredPatternsOf(Path(kMappedB));
  ASSERT_EQ(stored.size(), 15u);
  SetMtime(Path(kRulesB), 1700000000);
  SetMtime(Path(kMappedB), 1700000000);

  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  const MappedRange range = MappedRangeOf(Path(kMappedB));
  ASSERT_TRUE(range.Holds(global_copy_root));
  const uint64_t file_start = range.start - BRP_MMAP_DUMP_HEADER_SIZE;
  // Covers the file's header and the whole arena. The root's page counts too: no whitelist file
  // exists here, and the loader compares the whitelist map with zero before clearing it, as even
  // storing zeros over zeros would give the process its own copy of the page.
  EXPECT_EQ(PrivateDirtyBytes(file_start, range.start + range.size), 0u);
  for (const StoredPattern &p : stored) {
    EXPECT_EQ(NumberOf(LoadedPattern(range, p.code_offset)), p.number);
  }
}

// The verdicts of a database whose rules match by pattern are the same whichever way it is
// stored: restored from the arena dump, mapped in host byte order, or mapped with its patterns
// in the other byte order.
TEST_F(LoaderTest, VerdictsAreTheSameInEveryByteOrderAndForm) {
  LegacyDatabase db;
  rules::LegacyGroup group{1, "all", 1, {}};
  // Rules 1000 to 1005 match "p0" to "p5". The patterns 0 and 3 are studied, so the swapped form
  // also has study data to convert.
  for (int n = 0; n < 6; ++n) {
    LegacyRule rule;
    rule.rule_id = static_cast<uint64_t>(1000 + n);
    rule.rule_info = "rule " + std::to_string(n);
    rule.flow_pattern = Numbered(n, n % 3 == 0);
    db.rules.push_back(rule);
    group.members.push_back(rule.rule_id);
  }
  db.groups = {group};
  WriteRules(kRulesB, db);
  testing::WriteQuietMappedDump(Path(kRulesB), Path(kMappedB));
  const std::vector<StoredPattern> stored = StoredPatternsOf(Path(kMappedB));
  ASSERT_EQ(stored.size(), 6u);
  // Read once, before the file is rewritten. The swaps touch patterns only and leave the header
  // alone, so the range holds for both mapped forms.
  const MappedRange range = MappedRangeOf(Path(kMappedB));
  const std::string host_order = rules::ReadFile(Path(kMappedB));
  std::string other_order = host_order;
  for (const StoredPattern &p : stored) StoreInOtherByteOrder(other_order, p);

  struct Form {
    const char *name;
    const std::string *mapped;  // NULL: no mapped form, the arena dump is restored
  };
  // Both files carry the same database, and the forms differ only in how it is stored. The root's
  // address then confirms that the intended form was really the one loaded.
  for (const Form &form : {Form{"arena dump", nullptr}, Form{"mapped, host order", &host_order},
                           Form{"mapped, other order", &other_order}}) {
    SCOPED_TRACE(form.name);
    if (form.mapped == nullptr) {
      fs::remove(Path(kMappedB));
    } else {
      rules::WriteFile(Path(kMappedB), *form.mapped);
      SetMtime(Path(kRulesB), 1700000000);
      SetMtime(Path(kMappedB), 1700000000);
    }
    ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
    EXPECT_EQ(range.Holds(global_copy_root), form.mapped != nullptr);
    // Goes two past the last rule: "p6" and "p7" match nothing and must give 0, so a form in which
    // everything matched would not pass.
    for (int n = 0; n < 8; ++n) {
      std::string flow = "p" + std::to_string(n);
      chain_result result;
      zelt_check_chain(nullptr, &result, 0, "eval", flow.data(), flow.size(), 0, 0);
      EXPECT_EQ(result.chain_id, n < 6 ? 1000 + n : 0) << flow;
    }
    // The mapping is released before the next round removes or rewrites the file underneath it.
    zelt_free_global_copy();
  }
}

// What a pattern gives on a subject: pcre_exec's result and the captured offsets.
std::vector<int> MatchOf(const void *code, const void *extra, const std::string &subject) {
  // The result code comes first and the 30 offset slots follow. Slots that pcre_exec does not set
  // keep -1, so two vectors compare equal only when the code and all the offsets agree.
  std::vector<int> ovector(30, -1);
  const int rc = pcre_exec(static_cast<const pcre *>(code), static_cast<const pcre_extra *>(extra),
                           subject.data(), static_cast<int>(subject.size()), 0, 0, ovector.data(),
                           30);
  ovector.insert(ovector.begin(), rc);
  return ovector;
}

// Every opcode family the library compiles passes the load-time bytecode check, and each stored
// pattern matches as the freshly compiled one does.
TEST_F(LoaderTest, EveryCompiledOpcodeFamilyLoadsAndMatchesAsCompiled) {
  const auto corpus = testing::PcreCorpus();
  LegacyDatabase db = DatabaseWithSig(1);
  for (size_t i = 0; i < corpus.size(); ++i) {
    LegacyPattern p;
    p.regex = corpus[i].regex;
    p.options = corpus[i].options;
    // Every second pattern is studied, so patterns with and without study data both pass through
    // the check. The comparison below picks the same ones by the same test on i.
    p.study = i % 2 == 0;
    db.param_patterns.push_back({p, 0});
  }
  WriteRules(kRulesB, db);
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  // The stored patterns, in the order of the list the writer made.
  std::vector<ByteOrderCall> stored;
  // Pairs list position i with corpus entry i, so the writer has to keep the order of
  // param_patterns. The size check afterwards catches a list that is cut short or too long.
  for (const param_pattern *p = global_copy_root->param_patterns; p != nullptr; p = p->next) {
    stored.push_back({p->code, p->extra, nullptr});
  }
  ASSERT_EQ(stored.size(), corpus.size());

  const std::string subjects[] = {"abc", "ABCx", "aab", "e|k|f|", "12-3456", "(()())", "kK",
                                  "\xC4\x80\xCE\xA3s", "xyz", "ab ab ab", "/var/www/a/uploads/x.PHP"};
  for (size_t i = 0; i < corpus.size(); ++i) {
    const rules::CompiledPcre fresh =
        rules::CompileAndStudyPcre(corpus[i].regex, corpus[i].options);
    // Built by hand around the fresh study bytes, which belong to `fresh` and live as long as this
    // round of the loop. Without study data the flags stay 0.
    pcre_extra fresh_extra = {};
    if (fresh.study) {
      fresh_extra.flags = PCRE_EXTRA_STUDY_DATA;
      fresh_extra.study_data = const_cast<unsigned char *>(fresh.study->data());
    }
    const void *stored_extra = i % 2 == 0 ? stored[i].extra : nullptr;
    // The two sides must agree on studying, or a difference could come from the study data and not
    // from the stored code. PCRE may find nothing worth keeping for a pattern, and the fresh side
    // then passes NULL.
    const void *fresh_extra_used = i % 2 == 0 && fresh.study ? &fresh_extra : nullptr;
    for (const std::string &subject : subjects) {
      EXPECT_EQ(MatchOf(stored[i].code, stored_extra, subject),
                MatchOf(fresh.code.data(), fresh_extra_used, subject))
          << testing::DescribeCorpusEntry(corpus[i]) << " on " << subject;
    }
  }
}

// Reads an unaligned value in host order. The offset is not checked, so it must lie at least eight
// bytes before the end of the contents.
uint64_t Get64(const std::string &bytes, uint64_t offset) {
  uint64_t v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// A table that counts lists but has no array of them holds no entries: the walk passes it.
TEST_F(LoaderTest, FalsePositiveTableWithoutItsArrayIsPassedOver) {
  LegacyDatabase db = DatabaseWithSig(1);
  db.fp_table.keys = {{"***", {FpEntry(Numbered(9))}}};
  WriteRules(kRulesB, db);
  testing::WriteQuietMappedDump(Path(kRulesB), Path(kMappedB));
  // In the mapped form every pointer is absolute for a file mapped at mmap_ptr.
  std::string bytes = rules::ReadFile(Path(kMappedB));
  // Subtracting this from a stored pointer gives its file offset, which is used twice below: from
  // the pointer table to slot 0, and from the root to its table.
  const uint64_t base = Get64(bytes, offsetof(mmapdumpfile, mmap_ptr));
  const uint64_t table = Get64(bytes, BRP_MMAP_DUMP_HEADER_SIZE + 24);  // arena pointer_table
  const uint64_t root = Get64(bytes, table - base);                      // slot 0
  const uint64_t lists = root - base + offsetof(db_root, fp_table) + offsetof(fp_table, entry_lists);
  // Makes sure that the offset found is really that of a set pointer. Zeroing a field that was
  // zero already would leave the file unchanged and test nothing.
  ASSERT_NE(Get64(bytes, lists), 0u);
  // Only the array pointer is cleared and the count keeps its value, which is the state that
  // ConvertFpTable has to take as empty.
  std::memset(bytes.data() + lists, 0, 8);
  rules::WriteFile(Path(kMappedB), bytes);
  SetMtime(Path(kRulesB), 1700000000);
  SetMtime(Path(kMappedB), 1700000000);

  std::vector<ByteOrderCall> calls;
  byte_order_calls = &calls;
  const int result = zelt_make_global_copy(nullptr);
  byte_order_calls = nullptr;
  ASSERT_EQ(result, ZELT_COPY_LOADED);
  ASSERT_TRUE(MappedRangeOf(Path(kMappedB)).Holds(global_copy_root));
  const int32_t count = fp_table_view->entry_list_count;
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(calls.empty());
}

// ---- damaged records --------------------------------------------------------------------------

// A database with two of every list, each record holding a pattern where it can.
LegacyDatabase DatabaseWithEveryList() {
  // The edits below find their records by position: the second rule, the second group, the first
  // entry of a map, item 1 of a set. Taking something out here can make one of them follow a NULL
  // pointer or hit another record than intended.
  LegacyDatabase db = DatabaseWithSig(5);
  db.param_patterns = {{Numbered(0, true), 0}, {Numbered(1), 0}};
  LegacyRule second = PrefixRule(1001, "k|");
  second.flow_pattern = Numbered(2, true);
  second.match1 = {MATCH_KIND_PATTERN, std::nullopt, std::nullopt, Numbered(3)};
  second.fp_table.keys = {{"/k.php", {FpEntry(Numbered(4)), FpEntry(Numbered(5))}}};
  db.rules.push_back(second);
  // The group has two members, so there is a second record whose link can be bent back to the
  // first.
  db.groups.push_back({7, "second", 0, {1001, 1000}});
  db.fp_table.keys = {{"***", {FpEntry(Numbered(6))}}};
  // Texts, maps and sets of every kind the checks read.
  db.rules[1].rule_info = "second rule";
  // Set after the rule was copied into db.rules, so it has to go through db.rules[1]; a change to
  // `second` would no longer be stored.
  db.rules[1].func_filter = std::vector<std::string>{"system", "exec"};
  db.rules[1].param_set = {"/etc/passwd", ".htaccess"};
  db.rules[1].param_suffix = ".php";
  db.rules[1].script_suffix = "/index.php";
  db.func_dict.push_back({"system", {'s', 0, 0}});
  db.domain_map = {"a.example", "b.example"};
  db.letter_map = {{"e", "eval"}, {"s", "system"}};
  db.func_dict_extra = {"assert"};
  db.target_set = {"/site/a.php", "/site/b.php"};
  return db;
}

// An edit of a mapped legacy file, made through the arena as it is mapped: `edit` gets the
// loaded root and returns the {field, value} pairs to store (field: an address in the arena).
using MappedEdit = std::vector<std::pair<const void *, uint64_t>> (*)(const db_root *root,
                                                                      uint64_t arena_end);
// One edit of an otherwise valid file and the refusal it must lead to. The exact reason matters,
// because an edit caught by another check would leave the intended one untested.
struct DamagedRecordCase {
  const char *name;
  MappedEdit edit;
  LegacyRefusal reason;
};
void PrintTo(const DamagedRecordCase &c, std::ostream *os) { *os << c.name; }


const chain_rule *SecondRule(const db_root *root) { return root->rule_list->next; }
// Needs a table with at least one list and one entry, as the second rule has; it checks neither.
const chain_rule *FirstFpEntry(const chain_rule *rule) { return rule->fp_table.entry_lists[0].first; }

// The first entry of a stored map, in walk order.
const map_entry *FirstEntry(const map_head &head) {
  // Entries are placed by hash, so the first used bucket is searched for and not assumed. The
  // result is NULL for an empty map, and the edits that use it do not check for that.
  for (uint32_t i = 0; i < head.bucket_count; ++i) {
    if (head.buckets[i].head != nullptr) return head.buckets[i].head;
  }
  return nullptr;
}

// The 8 bytes at offset 8 of a map_head or rev_ordered_set: two 4-byte counts.
uint64_t Counts(uint32_t low, uint32_t high) { return low | (uint64_t{high} << 32); }

// A field of the second rule's pcre_extra, which sits unaligned in the arena.
const void *ExtraField(const db_root *root, size_t offset) {
  // Plain byte arithmetic, because forming a member pointer through a misaligned pcre_extra
  // pointer would be undefined.
  return static_cast<const uint8_t *>(SecondRule(root)->flow_pattern.extra) + offset;
}

class LoaderDamagedRecordTest : public LoaderTest,
                                public ::testing::WithParamInterface<DamagedRecordCase> {};

// The mapped form has no checksum: records that leave the arena or lists that never end are
// refused by the load-time walk, and the arena dump beside it is loaded instead.
TEST_P(LoaderDamagedRecordTest, MappedFormIsRefusedAndTheArenaDumpLoaded) {
  const LegacyDatabase db = DatabaseWithEveryList();
  WriteRules(kRulesB, db);
  testing::WriteQuietMappedDump(Path(kRulesB), Path(kMappedB));
  // The edits are worked out on the mapping but applied to the file, so they are kept as offsets
  // that stay valid after the release.
  std::vector<std::pair<uint64_t, uint64_t>> patches;  // file offset, value
  {
    brp_release_fn release = nullptr;
    void *arena = brp_restore_mmap_dump(Path(kMappedB).c_str(), &release);
    ASSERT_NE(arena, nullptr);
    const auto *root = static_cast<const db_root *>(brp_get_pointer_with_number(arena, 0));
    const uint64_t file_start = Addr(arena) - BRP_MMAP_DUMP_HEADER_SIZE;
    // The second argument is the first address past the arena. An edit may place a pointer there,
    // or so close before it that the record does not fit.
    for (const auto &[field, value] : GetParam().edit(root, Addr(arena) + brp_get_region_size(arena))) {
      patches.emplace_back(Addr(field) - file_start, value);
    }
    release(arena);
  }
  std::string bytes = rules::ReadFile(Path(kMappedB));
  // Always stores eight bytes. A case that changes a 4-byte field must therefore supply its
  // neighbour as well, which is what Counts is for.
  for (const auto &[offset, value] : patches) std::memcpy(bytes.data() + offset, &value, 8);
  rules::WriteFile(Path(kMappedB), bytes);
  SetMtime(Path(kRulesB), 1700000000);
  SetMtime(Path(kMappedB), 1700000000);

  // Calls the check directly first, because zelt_make_global_copy recovers by loading the dump and
  // its return value would not show why the mapped form was refused.
  brp_release_fn release = nullptr;
  void *arena = brp_restore_mmap_dump(Path(kMappedB).c_str(), &release);
  ASSERT_NE(arena, nullptr);
  db_root *root = nullptr;
  std::vector<ByteOrderCall> calls;
  byte_order_calls = &calls;
  EXPECT_EQ(CheckLegacyArena(arena, &root), GetParam().reason);
  byte_order_calls = nullptr;
  // PCRE is only handed patterns whose header and pcre_extra lie in the arena.
  const uint64_t end = Addr(arena) + brp_get_region_size(arena);
  for (const ByteOrderCall &call : calls) {
    // The same condition that the walk must test before it calls PCRE, which swaps fields in
    // place: a pattern reaching past the end would have memory changed outside the arena.
    EXPECT_TRUE(Addr(call.code) >= Addr(arena) && Addr(call.code) + 64 <= end);
    if (call.extra != nullptr) {
      EXPECT_TRUE(Addr(call.extra) >= Addr(arena) && Addr(call.extra) + sizeof(pcre_extra) <= end);
    }
  }
  // Released before the load below. With the range still taken the loader could not map the file
  // at all and would fall back for the wrong reason.
  release(arena);

  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  // Both files have signature 5, so only the address can show that the dump was loaded.
  EXPECT_FALSE(MappedRangeOf(Path(kMappedB)).Holds(global_copy_root));
  EXPECT_EQ(LoadedSig(), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderDamagedRecordTest,
    ::testing::Values(
        DamagedRecordCase{"RuleListBackToTheFirstRule",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            // All records are valid and inside the arena, so a bounds check alone
                            // would go round forever. The walk stops because it counts more
                            // records than the arena can hold.
                            return {{&SecondRule(r)->next, Addr(r->rule_list)}};
                          },
                          LegacyRefusal::kRuleList},
        DamagedRecordCase{"RuleListPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            // The address itself is inside the arena but leaves 8 bytes for a
                            // whole rule. A check of the start address alone would let it through.
                            return {{&r->rule_list->next, end - 8}};
                          },
                          LegacyRefusal::kRuleList},
        DamagedRecordCase{"ParamPatternsLoop",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->param_patterns->next->next, Addr(r->param_patterns)}};
                          },
                          LegacyRefusal::kParamPatterns},
        DamagedRecordCase{"FpEntriesLoop",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            const chain_rule *e = FirstFpEntry(SecondRule(r));
                            return {{&e->next->next, Addr(e)}};
                          },
                          LegacyRefusal::kFpEntries},
        DamagedRecordCase{"FpTableArrayPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->fp_table.entry_lists, end - 4}};
                          },
                          LegacyRefusal::kFpTable},
        DamagedRecordCase{"PatternPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&SecondRule(r)->match1.pattern.code, end - 16}};
                          },
                          LegacyRefusal::kPattern},
        DamagedRecordCase{"PatternThatIsNoPattern",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            // The root lies whole in the arena, so the bounds check passes. The
                            // refusal has to come from CompiledPatternFits, which looks at the
                            // contents after the conversion was tried.
                            return {{&SecondRule(r)->match1.pattern.code, Addr(r)}};
                          },
                          LegacyRefusal::kPattern},
        DamagedRecordCase{"ExtraPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&SecondRule(r)->flow_pattern.extra, end - 8}};
                          },
                          LegacyRefusal::kPattern},
        DamagedRecordCase{"StudyDataPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            // The study data's minimum length is at offset 40, so 20 bytes cannot
                            // hold the block. The pcre_extra that names it is still whole, and the
                            // check has to follow its pointer to notice.
                            return {{ExtraField(r, offsetof(pcre_extra, study_data)), end - 20}};
                          },
                          LegacyRefusal::kPattern},
        DamagedRecordCase{"ExtraAskingForAMark",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            // Nothing points outside here. With PCRE_EXTRA_MARK set, pcre_exec
                            // stores through the mark pointer of the pcre_extra, so a file that
                            // sets the flag would choose where the process writes.
                            return {{ExtraField(r, offsetof(pcre_extra, flags)),
                                     PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MARK}};
                          },
                          LegacyRefusal::kPattern},
        DamagedRecordCase{"GroupListLoop",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->group_list->next->next, Addr(r->group_list)}};
                          },
                          LegacyRefusal::kGroupList},
        DamagedRecordCase{"MembersLoop",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            const struct group_member *m = r->group_list->next->members;
                            return {{&m->next->next, Addr(m)}};
                          },
                          LegacyRefusal::kMembers},
        DamagedRecordCase{"MemberRulePastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            // 100 bytes are less than a rule, so the member is refused before any
                            // field of that rule is read.
                            return {{&r->group_list->members->rule, end - 100}};
                          },
                          LegacyRefusal::kMemberRule},
        DamagedRecordCase{"MemberRuleOffTheListWithATextPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            // The entry is a rule inside the arena but is not on rule_list. As a
                            // table entry only its flow pattern and value_class are checked, so
                            // the bad rule_info gets past that step and must be caught when the
                            // member's rule is checked on its own.
                            const chain_rule *entry = FirstFpEntry(SecondRule(r));
                            return {{&r->group_list->members->rule, Addr(entry)},
                                    {&entry->rule_info, end}};
                          },
                          LegacyRefusal::kMemberRule},
        DamagedRecordCase{"RuleInfoPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            // A text that begins at the very end has no byte left, not even for
                            // its terminating NUL.
                            return {{&SecondRule(r)->rule_info, end}};
                          },
                          LegacyRefusal::kRuleText},
        DamagedRecordCase{"PrefixLengthPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            const chain_rule *rule = SecondRule(r);
                            // One more than the bytes left: a prefix 40 bytes before the end gets
                            // the length 41. The pointer is good, so this tests that the length is
                            // checked too.
                            return {{&rule->prefix_len, end - Addr(rule->prefix) + 1}};
                          },
                          LegacyRefusal::kRuleText},
        DamagedRecordCase{"ParamSuffixBeforeTheArena",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&SecondRule(r)->param_suffix, 4096}};
                          },
                          LegacyRefusal::kRuleText},
        DamagedRecordCase{"PrefixConditionWithoutItsText",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            // Turns the second condition into a prefix condition with a length of
                            // 5 but no text. The check must refuse a missing text here, although a
                            // NULL text is fine where nothing uses it.
                            return {{&SecondRule(r)->match2, Counts(MATCH_KIND_PREFIX, 5)}};
                          },
                          LegacyRefusal::kRuleText},
        DamagedRecordCase{"ScriptPatternPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            const chain_rule *rule = SecondRule(r);
                            // Two stores are needed: the first makes the slot count as used, since
                            // an unused one would be passed over, and the second puts its code too
                            // close to the end for a header.
                            return {{&rule->script_pattern, 1}, {&rule->script_pattern.code, end - 16}};
                          },
                          LegacyRefusal::kPattern},
        DamagedRecordCase{"FuncFilterPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&SecondRule(r)->func_filter, end - 16}};
                          },
                          LegacyRefusal::kFuncFilter},
        DamagedRecordCase{"FuncFilterChainLoops",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            // The smallest loop there is, an entry that is its own successor. It
                            // has to be stopped by a limit on the records, as in the rule list.
                            const map_entry *e = FirstEntry(SecondRule(r)->func_filter->head);
                            return {{&e->next, Addr(e)}};
                          },
                          LegacyRefusal::kFuncFilter},
        DamagedRecordCase{"ParamSetTextPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&SecondRule(r)->param_set.rev_items[1], end}};
                          },
                          LegacyRefusal::kParamSet},
        DamagedRecordCase{"ParamSetCountAboveItsCapacity",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            // The low half is the count and the high half the capacity: Counts(3,
                            // 2) is 3 + 2 * 4294967296 = 8589934595, so the set claims three items
                            // with room for two.
                            return {{&SecondRule(r)->param_set.rev_count, Counts(3, 2)}};
                          },
                          LegacyRefusal::kParamSet},
        DamagedRecordCase{"OwnFpKeysPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&SecondRule(r)->fp_table.keys.rev_items, end - 4}};
                          },
                          LegacyRefusal::kFpKeys},
        DamagedRecordCase{"RootFpKeysPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->fp_table.keys.rev_items, end - 4}};
                          },
                          LegacyRefusal::kFpKeys},
        DamagedRecordCase{"FpEntryValueClassPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&FirstFpEntry(SecondRule(r))->value_class, end}};
                          },
                          LegacyRefusal::kFpEntryText},
        DamagedRecordCase{"GroupNamePastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->group_list->group_name, end + 1}};
                          },
                          LegacyRefusal::kGroupName},
        DamagedRecordCase{"FuncDictBucketsPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->func_dict.head.buckets, end - 8}};
                          },
                          LegacyRefusal::kRootMap},
        DamagedRecordCase{"FuncDictBucketCountNotAPowerOfTwo",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            // Sets the number of buckets to 3 and its neighbour to 2 in one store.
                            // The array pointer stays good, so the count itself has to be refused.
                            return {{&r->func_dict.head.bucket_count, Counts(3, 2)}};
                          },
                          LegacyRefusal::kRootMap},
        DamagedRecordCase{"FuncDictValuePastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            // The values of func_dict are written as three bytes, and only two are
                            // left at this address.
                            return {{&FirstEntry(r->func_dict.head)->value, end - 2}};
                          },
                          LegacyRefusal::kRootMap},
        DamagedRecordCase{"FuncDictEntryKeyPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->func_dict.head.buckets[0], end - 24}};
                          },
                          LegacyRefusal::kRootMap},
        DamagedRecordCase{"DomainMapChainLoops",
                          [](const db_root *r, uint64_t) -> std::vector<std::pair<const void *, uint64_t>> {
                            const map_entry *e = FirstEntry(r->domain_map.head);
                            return {{&e->next, Addr(e)}};
                          },
                          LegacyRefusal::kRootMap},
        DamagedRecordCase{"LetterMapNamePastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&FirstEntry(r->letter_map.head)->value, end}};
                          },
                          LegacyRefusal::kRootMap},
        DamagedRecordCase{"FuncDictExtraEntryPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            // An entry holds at least a value and a next pointer, so 8 bytes
                            // cannot contain one. The first bucket is overwritten whether or not
                            // it was in use.
                            return {{&r->func_dict_extra.head.buckets[0], end - 8}};
                          },
                          LegacyRefusal::kRootMap},
        DamagedRecordCase{"TargetSetItemsPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->target_set.rev_items, end - 8}};
                          },
                          LegacyRefusal::kTargetSet},
        DamagedRecordCase{"TargetSetTextPastTheEnd",
                          [](const db_root *r, uint64_t end) -> std::vector<std::pair<const void *, uint64_t>> {
                            return {{&r->target_set.rev_items[0], end}};
                          },
                          LegacyRefusal::kTargetSet}),
    [](const auto &info) { return std::string(info.param.name); });

// What is restored must be a whole arena whose pointer table the file relocated: a dump too
// short for the arena header, or one whose entry for the table was removed (the table then
// holds the address of an arena that is gone), gives no root and is never read.
TEST_F(LoaderTest, RestoredArenaWithoutAWholeHeaderOrTableIsRefused) {
  // Data of 40 bytes with a valid checksum.
  rules::WriteFile(dir_.File("short.rules"),
                     rules::SerializeDumpImage(testing::MakeDumpImage(std::string(40, 'x'), {})));
  copy_request request = {nullptr, nullptr};
  const std::string short_path = dir_.File("short.rules");
  request.dump_path = short_path.c_str();
  // The checksum is right, so the refusal comes from the length: 40 bytes are too few for an arena
  // header. The restore itself fails, hence the code for a file not loaded and not the one for a
  // missing root.
  EXPECT_EQ(zelt_make_global_copy(&request), ZELT_COPY_NOT_LOADED);
  ExpectNothingLoaded();

  {
    testing::TwinArenas twins(4096);
    ASSERT_TRUE(twins.Build([](void *a) {
      if (brp_make_pointers_table(a, 4) != 0) return false;
      // Zeroed, so the lists, maps and sets are all empty and the root would be accepted if the
      // pointer table were intact.
      void *root = brp_calloc(a, 1, sizeof(db_root));
      brp_set_pointer_to_number(a, 0, root);
      return root != nullptr;
    }));
    ASSERT_EQ(twins.Dump(dir_.File("full.rules")), 0);
  }  // the dumped arenas are unmapped here
  rules::DumpImage image;
  ASSERT_TRUE(rules::ParseDumpImage(rules::ReadFile(dir_.File("full.rules")), &image));
  std::vector<relocation_entry> kept;
  for (const relocation_entry &e : image.entries) {
    // Drops the one relocation that adjusts the pointer table's address. The restored header then
    // keeps the address it had in the dumped arena, and the loader must notice that it lies
    // outside before it reads slot 0.
    if (e.pos != 24) kept.push_back(e);  // arena_header.pointer_table
  }
  ASSERT_EQ(kept.size() + 1, image.entries.size());
  image.entries = kept;
  // The stored count has to follow the shortened list, or the file would be refused for its format
  // and not reach the check of the table.
  image.reloc_count = kept.size();
  rules::WriteFile(Path(kRulesB), rules::SerializeDumpImage(image));
  // This time the restore succeeds and the root is what cannot be found, so the code differs from
  // that of the short file above.
  EXPECT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_NO_ROOT);
  ExpectNothingLoaded();
}

// ---- the combined database ------------------------------------------------------------------

TEST_F(LoaderTest, CombinedDatabaseComesFirstWithTheEmptyRoot) {
  // A valid legacy candidate is present too, so the result shows that the combined database is
  // preferred and not just used for want of another.
  WriteRules(kRulesA, DatabaseWithSig(1));
  rules::CombinedDatabase combined;
  combined.db_sig = 77;
  rules::WriteCombinedDatabase(combined, Path(rules::kCombinedSecondFile));
  rules::WriteWhitelistFile(Path("rules_whitelist"),
                              rules::WhitelistV4File({{"/w.php", {1000}}}));

  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  EXPECT_EQ(zelt_get_database_version(), 1);
  EXPECT_EQ(global_copy_root, &empty_root);
  // The empty root has signature 0, so 77 must come from the combined database.
  EXPECT_EQ(zelt_get_current_db_sig(), 77);
  EXPECT_EQ(std::string(zelt_get_current_db_path()), Path(rules::kCombinedSecondFile));
  EXPECT_EQ(func_dict_view, nullptr);
  EXPECT_EQ(domain_map_view, nullptr);
  EXPECT_EQ(func_dict_extra_view, nullptr);
  EXPECT_EQ(fp_table_view, nullptr);
  EXPECT_EQ(target_set_view, nullptr);
  EXPECT_NE(map_get_(&empty_root.rules_whitelist.head, "/w.php"), nullptr);
  // Only the whitelist (offsets 144 to 175) is filled.
  const auto *bytes = reinterpret_cast<const unsigned char *>(&empty_root);
  // Checks all other bytes of the shared empty root, since a loader that stored anything else
  // there would carry it into later loads.
  for (size_t i = 0; i < sizeof empty_root; ++i) {
    if (i < offsetof(db_root, rules_whitelist) || i >= offsetof(db_root, reserved_176)) {
      ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
  }

  zelt_free_global_copy();
  EXPECT_EQ(global_copy_root, nullptr);
  // Releasing the copy does not touch the version; the next load sets it. A caller therefore
  // cannot use the version to find out whether something is loaded.
  EXPECT_EQ(zelt_get_database_version(), 1);
  EXPECT_EQ(zelt_get_current_db_sig(), 0);
  // The empty root is static and used again by the next combined load, so the release must free
  // the whitelist and clear the record. The pointer taken before the release is still valid for
  // the same reason.
  for (size_t i = 0; i < sizeof empty_root; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(LoaderTest, UnusableCombinedDatabaseFallsBackToLegacy) {
  WriteRules(kRulesB, DatabaseWithSig(4));
  rules::CombinedDatabase combined;
  // Gives the file a format that the combined loader does not accept. It then reports nothing
  // loaded, and the choice goes on to the legacy candidates with version 0.
  combined.format = 1793;
  rules::WriteCombinedDatabase(combined, Path(rules::kCombinedSecondFile));
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  EXPECT_EQ(zelt_get_database_version(), 0);
  EXPECT_EQ(LoadedSig(), 4);
  EXPECT_EQ(std::string(zelt_get_current_db_path()), Path(kRulesB));
}

// ---- release and reload -----------------------------------------------------------------------

TEST_F(LoaderTest, FreeReleasesTheMappingTheScriptRulesAndTheRoot) {
  rules::LegacyDescription description;
  description.database = DatabaseWithSig(8);
  description.scripts.push_back({"*", "all", std::vector<LegacyRule>{PrefixRule(6001, "t|")}});
  testing::WriteLegacyFiles(description, dir_.path());
  const MappedRange range = MappedRangeOf(Path(kMappedB));
  // A value that no load sets, so the 0 seen at the end shows that the load wrote it and that the
  // release left it alone.
  zelt_set_database_version(3);

  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  ASSERT_TRUE(range.Holds(global_copy_root));
  static const char kSource[] = "/var/www/a.php";
  // Shows first that the lookup finds something. Without this the NULL after the release could
  // simply mean that no script rules had been written.
  EXPECT_NE(zelt_get_script_rules("*", kSource), nullptr);  // the index is loaded

  zelt_free_global_copy();
  ExpectNothingLoaded();
  // Asks the system and not the library: clearing the root pointer alone would pass the check
  // above while the mapping leaked.
  EXPECT_FALSE(testing::ProcessHasMappingIn(range.start, range.size));
  EXPECT_EQ(zelt_get_script_rules("*", kSource), nullptr);
  EXPECT_EQ(zelt_get_database_version(), 0);  // as the load set it
  EXPECT_EQ(std::string(zelt_get_current_db_path()), Path(kRulesB));
  zelt_free_global_copy();  // nothing loaded: harmless
  ExpectNothingLoaded();
}

// A second load releases the first: its mapping is gone, so the same mapped form lands again.
TEST_F(LoaderTest, LoadingAgainReleasesTheCopyLoadedBefore) {
  WriteRules(kRulesB, DatabaseWithSig(1));
  WriteMapped(kMappedB, DatabaseWithSig(2));
  const MappedRange range = MappedRangeOf(Path(kMappedB));
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  ASSERT_TRUE(range.Holds(global_copy_root));
  // The loader releases the old copy before it maps the file. Otherwise the recorded range would
  // still be occupied, the mapping would fail and the ".rules" with signature 1 would be loaded.
  ASSERT_EQ(zelt_make_global_copy(nullptr), ZELT_COPY_LOADED);
  EXPECT_TRUE(range.Holds(global_copy_root));
  EXPECT_EQ(LoadedSig(), 2);
}

// Needs no files and so does without the fixture. The version is global to the process and stays
// at 7 afterwards, which does not disturb the other tests because a load through the normal choice
// sets it again.
TEST(LoaderVersionTest, SetAndGet) {
  for (const int version : {1, 0, 7}) {
    zelt_set_database_version(version);
    EXPECT_EQ(zelt_get_database_version(), version);
  }
}

}  // namespace
}  // namespace zelt
