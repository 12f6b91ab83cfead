// Mapped twins for tests that map them in their own process.
//
// The converter (brp_create_mmap_dump) records the address at which it mapped its output, a
// place the system chose among the process's other mappings; a later allocation of the same
// process (a sanitizer's allocator, notably) may take that range before the test maps the
// file again. The twins written here are moved to ranges of their own in a part of the address
// space that neither the kernel's choice of mapping addresses nor the sanitizers use, so that
// a test can map them whenever it likes. The product never writes such twins: the rules tool
// records the ranges its converter chose (rules/install_addresses.h).
#ifndef ZELT_TESTING_QUIET_TWINS_H
#define ZELT_TESTING_QUIET_TWINS_H

#include <cstdint>
#include <string>

#include "rules/legacy_db_writer.h"

namespace zelt::testing {

// The first address of the part of the address space the ranges below are taken from.
inline constexpr uint64_t kQuietRangesStart = 0x2e0000000000;

// A page-aligned address range of len bytes from kQuietRangesStart on; each call gives a range
// of its own, a page apart from the last. Nothing is mapped there.
uint64_t QuietAddressRange(uint64_t len);

// True when addr lies in the part of the address space QuietAddressRange hands out.
bool InQuietRanges(uint64_t addr);

// Rewrites the mapped dump at mapped_path, converted from dump_path, for a range of its own
// (QuietAddressRange): its recorded address and, from the dump's relocation entries, every
// pointer of its arena.
void MoveMappedDump(const std::string &dump_path, const std::string &mapped_path);

// The mapped twin of an arena dump file, converted and moved to a range of its own.
void WriteQuietMappedDump(const std::string &dump_path, const std::string &mapped_path);

// rules::WriteLegacyFiles with, when `mapped`, twins written by WriteQuietMappedDump.
void WriteLegacyFiles(const rules::LegacyDescription &description, const std::string &base_dir,
                      bool mapped = true);

}  // namespace zelt::testing

#endif  // ZELT_TESTING_QUIET_TWINS_H
