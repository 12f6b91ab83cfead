// Loading untrusted database bytes and running the checks that read what was loaded: the
// drivers shared by the fuzz targets and the corruption test.
//
// Each driver installs the bytes as the file a loader reads, under a private base directory,
// loads it through the library's own entry points, runs a fixed set of checks over the loaded
// records, and returns the library to the state of a fresh process (zelt::ResetLibraryState).
// A driver reports only whether the file was accepted; a damaged file must be refused or
// loaded and checked without a fault, which the sanitizers and the callers' watchdogs judge.
#ifndef ZELT_FUZZ_LOAD_AND_CHECK_H
#define ZELT_FUZZ_LOAD_AND_CHECK_H

#include <cstdint>
#include <string>
#include <string_view>

namespace zelt::fuzz {

// The address every mapped dump of the fuzz seeds and of the corruption test records. It lies
// in the application part of the address space under AddressSanitizer's x86-64 layout, away
// from its allocator (0x600000000000) and from where the kernel places mappings and binaries.
inline constexpr uint64_t kMappedDumpAddress = 0x3e5a00000000ull;

// Room kept free at kMappedDumpAddress: the largest mapped dump a driver maps there.
inline constexpr uint64_t kMappedDumpRoom = uint64_t{64} << 20;

// A private base directory of installed files for the whole process, created on first use and
// removed at exit. Every driver writes its files there.
const std::string &BaseDir();

// Checks that [kMappedDumpAddress, + kMappedDumpRoom) is not mapped, by reserving it and
// freeing it again. False when something is there: mapped dumps made for it cannot be placed.
bool MappedDumpAddressIsFree();

// ---- legacy database ------------------------------------------------------------------------

// bytes as the arena dump ".rules" (with a lock file), loaded with zelt_make_global_copy and,
// when loaded, checked: dictionary walks, chain checks of several functions and flows with
// parameters and a script name, the request-initialisation check. True when it loaded.
bool LoadAndCheckArenaDump(std::string_view bytes);

// bytes as the mapped dump ".rulesdump" beside an older ".rules" that does not restore, loaded
// with zelt_make_global_copy and checked as above. True when it loaded.
bool LoadAndCheckMappedDump(std::string_view bytes);

// The 32-byte header of a mapped dump recording kMappedDumpAddress for data_size bytes.
std::string MappedDumpHeader(uint64_t data_size);

// ---- combined database ----------------------------------------------------------------------

// bytes as ".rules.v2", loaded with zelt_pd_database_init and, when loaded, checked: every
// function rule the walk reports with several flows, parameters and group keys, the
// request-initialisation checks. True when it loaded.
bool LoadAndCheckCombined(std::string_view bytes);

// ---- rules whitelist ------------------------------------------------------------------------

// bytes as a rules whitelist read with zelt_read_whitelist_from_file2 and a listing written to
// /dev/null, then several script names made current and identifiers tested. Returns the number
// of lists the map holds.
uint64_t LoadAndCheckWhitelist(std::string_view bytes);

// ---- per-script rules -----------------------------------------------------------------------

// index as the per-script index "autorules.slist" and rules as the rule file of every script
// the sample databases name ("index.srule", "all.srule"), then the index loaded, the rules of
// several scripts fetched and the script default recognizer run. True when an index loaded.
bool LoadAndCheckScriptRules(std::string_view index, std::string_view rules);

// ---- exclusion list -------------------------------------------------------------------------

// bytes as the exclusion-list file, loaded with zelt_load_exclude_list and tested against
// several parameters with zelt_check_exclude_list. Returns the number of tests that matched.
int LoadAndCheckExclusion(std::string_view bytes);

// ---- arena images ---------------------------------------------------------------------------

// An arena dump file in which the arena bytes are stored plain and the checksum is not
// meaningful: the form in which fuzz inputs describe arenas, so that a mutation of a record
// reaches the loader instead of failing the checksum. ValidDumpFromImage scrambles the bytes
// and recomputes the checksum; an image too short for its header and entries gives "".
std::string ValidDumpFromImage(std::string_view image);
std::string ImageFromDump(std::string_view dump);

// The arena of a dump file as a mapped dump's data for an arena at kMappedDumpAddress + 32
// (its relocation entries applied for that address), or "" when the dump does not parse.
std::string MappedBodyFromDump(std::string_view dump);

}  // namespace zelt::fuzz

#endif  // ZELT_FUZZ_LOAD_AND_CHECK_H
