// The combined database file: choice of the candidate, validation, mapping, the one scanner
// scratch, and release.
//
// Loading costs one mmap, one walk over the records reached from the header (to refuse a file
// whose links leave it), and one hs_alloc_scratch per scanner, which checksums the image. The
// file is never copied or relocated: the checks use the records and scanners in place.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "database/combined_format.h"
#include "database/combined_refusal.h"
#include "database/database_internal.h"
#include "util/coding.h"
#include "util/compiled_pattern.h"
#include "util/opts_paths_internal.h"
#include "zelt/combined.h"
#include "zelt/database.h"

namespace zelt {
namespace {

constinit CombinedDbState combined_db = {{nullptr, nullptr}, nullptr, 0, -1, nullptr, nullptr, 0,
                                          nullptr, CombinedRefusal::kNone};

// =============================================================================================
// Bounds of the file
// =============================================================================================

// The mapped bytes with their length: every read of the load goes through Has first, to
// prevent corruption-induced reads past the end of the file.
struct FileView {
  const unsigned char *base;
  uint64_t length;
  // The record, list or scanner that the last refusal of RefuseAt concerns (none: not one).
  mutable uint64_t refused_at = 0;

  CombinedRefusal RefuseAt(CombinedRefusal r, uint64_t offset) const {
    refused_at = offset;
    return r;
  }

  bool Has(uint64_t offset, uint64_t size) const {
    return offset <= length && size <= length - offset;
  }
  uint64_t Word(uint64_t offset) const { return DecodeFixed64(base + offset); }

  // The number of entries of the offset list at offset, its end included in the file.
  bool ListLength(uint64_t offset, uint64_t *count) const {
    for (uint64_t i = 0;; ++i) {
      if (!Has(offset, 8 * (i + 1))) return false;
      if (PdIsNone(Word(offset + 8 * i))) {
        *count = i;
        return true;
      }
    }
  }

  // A NUL-terminated string at offset, or none.
  bool LinkedString(uint64_t link) const {
    if (PdIsNone(link)) return true;
    return link < length && std::memchr(base + link, '\0', length - link) != nullptr;
  }

  template <typename Record>
  Record Read(uint64_t offset) const {
    Record r;
    std::memcpy(&r, base + offset, sizeof r);
    return r;
  }
};

// =============================================================================================
// Records reached from the header
// =============================================================================================

using Refusal = CombinedRefusal;

// The sizes a condition set gives the records that embed one.
struct SetShape {
  uint64_t mask_bytes;  // 8 * state_words
  uint64_t bits;        // 64 * state_words
};

Refusal FilterFits(const FileView &f, uint64_t offset, const SetShape &shape) {
  if (!f.Has(offset, kPdFilterMaskOffset + shape.mask_bytes)) {
    return f.RefuseAt(Refusal::kFilter, offset);
  }
  const int32_t bit = f.Read<pd_filter>(offset).target_bit;
  if (bit < 0 || static_cast<uint64_t>(bit) >= shape.bits) {
    return f.RefuseAt(Refusal::kTargetBit, offset);
  }
  return Refusal::kNone;
}

Refusal ChainFits(const FileView &f, uint64_t offset, const SetShape &shape) {
  if (!f.Has(offset, kPdChainMaskOffset + shape.mask_bytes)) {
    return f.RefuseAt(Refusal::kChain, offset);
  }
  const pd_chain chain = f.Read<pd_chain>(offset);
  if (!PdIsNone(chain.group) && !f.Has(chain.group, sizeof(pd_group))) {
    return f.RefuseAt(Refusal::kGroup, offset);
  }
  if (!f.LinkedString(chain.chain_name)) return f.RefuseAt(Refusal::kChainName, offset);
  return Refusal::kNone;
}

// Calls fits(record offset) for each entry of the list at offset and returns the first refusal;
// `unfit` when the list itself does not fit. *end receives the offset just past the list's none
// offset.
template <typename Fits>
Refusal EachListed(const FileView &f, uint64_t offset, Refusal unfit, uint64_t *end, Fits fits) {
  uint64_t count = 0;
  if (!f.ListLength(offset, &count)) return f.RefuseAt(unfit, offset);
  for (uint64_t i = 0; i < count; ++i) {
    if (const Refusal r = fits(f.Word(offset + 8 * i)); r != Refusal::kNone) return r;
  }
  *end = offset + 8 * (count + 1);
  return Refusal::kNone;
}

Refusal FunctionRuleFits(const FileView &f, uint64_t offset, const SetShape &shape) {
  if (!f.Has(offset, sizeof(pd_function_rule))) return f.RefuseAt(Refusal::kFunctionRule, offset);
  if (!f.LinkedString(f.Read<pd_function_rule>(offset).name)) {
    return f.RefuseAt(Refusal::kFunctionName, offset);
  }
  uint64_t chains = 0;
  uint64_t end = 0;
  const Refusal filters =
      EachListed(f, offset + kPdFiltersOffset, Refusal::kFilterList, &chains,
                 [&](uint64_t filter) { return FilterFits(f, filter, shape); });
  if (filters != Refusal::kNone) return filters;
  return EachListed(f, chains, Refusal::kChainList, &end,
                    [&](uint64_t chain) { return ChainFits(f, chain, shape); });
}

// Calls visit(function rule offset) for mode_rule, rinit_rule and every entry of
// function_rules (the header's list must already be known to fit); returns the first refusal.
template <typename Visit>
Refusal EachFunctionRule(const FileView &f, Visit visit) {
  const pd_header h = f.Read<pd_header>(0);
  for (const uint64_t rule : {h.mode_rule, h.rinit_rule}) {
    if (PdIsNone(rule)) continue;
    if (const Refusal r = visit(rule); r != Refusal::kNone) return r;
  }
  for (uint64_t at = kPdFunctionRulesOffset; !PdIsNone(f.Word(at)); at += 8) {
    if (const Refusal r = visit(f.Word(at)); r != Refusal::kNone) return r;
  }
  return Refusal::kNone;
}

// The header's fields and the parts it leads to directly.
Refusal HeaderFits(const FileView &f, SetShape *shape) {
  // Load refuses a shorter file before it is mapped.
  if (!f.Has(0, sizeof(pd_header))) return Refusal::kTooShort;
  uint64_t count = 0;
  if (!f.ListLength(kPdFunctionRulesOffset, &count)) return Refusal::kFunctionRules;
  const pd_header h = f.Read<pd_header>(0);
  if (h.state_words < 1 || h.state_words > kPdMaxStateWords) return Refusal::kStateWords;
  *shape = SetShape{8 * static_cast<uint64_t>(h.state_words),
                    64 * static_cast<uint64_t>(h.state_words)};
  if (h.confirm_base > shape->bits) return Refusal::kConfirmBase;
  if (!PdIsNone(h.initial_state) && !f.Has(h.initial_state, shape->mask_bytes)) {
    return Refusal::kInitialState;
  }
  if (!PdIsNone(h.scanner_list) && !f.ListLength(h.scanner_list, &count)) {
    return Refusal::kScannerList;
  }
  return Refusal::kNone;
}

// Everything the checks read without testing it again (see combined_format.h). Magic and
// format are tested before.
Refusal RecordsFit(const FileView &f) {
  SetShape shape{};
  if (const Refusal r = HeaderFits(f, &shape); r != Refusal::kNone) return r;
  return EachFunctionRule(f, [&](uint64_t rule) { return FunctionRuleFits(f, rule, shape); });
}

// =============================================================================================
// Scanners and the scratch
// =============================================================================================

// The whole image of the scanner at offset lies in the file, where the library can use it.
Refusal ScannerImageFits(const FileView &f, uint64_t offset) {
  f.refused_at = offset;
  if (offset % kHsImageAlignment != 0) return Refusal::kScannerAlignment;
  if (!f.Has(offset, kHsImageHeaderSize)) return Refusal::kScannerHeader;
  const uint64_t available = f.length - offset;
  const uint64_t length = DecodeFixed32(f.base + offset + kHsImageLengthOffset);
  const uint64_t bytecode = DecodeFixed32(f.base + offset + kHsImageBytecodeOffset);
  if (bytecode % kHsImageAlignment != 0) return Refusal::kImageBytecodeAlignment;
  if (bytecode > available) return Refusal::kImageBytecode;
  if (length > available - bytecode) return Refusal::kImageLength;
  return Refusal::kNone;
}

bool Listed(const FileView &f, uint64_t scanner) {
  const uint64_t list = f.Read<pd_header>(0).scanner_list;
  if (PdIsNone(list)) return false;
  for (uint64_t at = list; !PdIsNone(f.Word(at)); at += 8) {
    if (f.Word(at) == scanner) return true;
  }
  return false;
}

// Every scanner a check may run (the scanners of the function rules, the exclusion and domain
// scanners) is in the scanner list, and so goes through hs_alloc_scratch below.
Refusal ReferencedScannersListed(const FileView &f) {
  const auto listed_or_none = [&](uint64_t s) { return PdIsNone(s) || Listed(f, s); };
  const pd_header h = f.Read<pd_header>(0);
  if (!listed_or_none(h.exclude_scanner)) return Refusal::kExcludeScannerUnlisted;
  if (!listed_or_none(h.domain_scanner)) return Refusal::kDomainScannerUnlisted;
  return EachFunctionRule(f, [&](uint64_t offset) {
    const pd_function_rule r = f.Read<pd_function_rule>(offset);
    for (const uint64_t s : {r.flow_scanner, r.param_scanner, r.script_scanner,
                             r.param0_scanner, r.param1_scanner}) {
      if (!listed_or_none(s)) return f.RefuseAt(Refusal::kRuleScannerUnlisted, offset);
    }
    return Refusal::kNone;
  });
}

// One scratch grown over every scanner of the list, in order, in *scratch; NULL, with the
// reason, when the list is none or empty, or when a scanner is unusable: outside the file,
// refused by the library (which checks the image's checksum and platform), or a scanner that a
// check may run is not in the list.
// A damaged scanner image that hs_alloc_scratch still accepts can ask for a scratch of
// terabytes. While the scratch is sized, larger requests than any real database needs fail, so
// that such a file loads without a scratch (no scan runs). The allocator is the library's
// process-wide one: it is put back to malloc and free afterwards, which also release what was
// allocated meanwhile.
constexpr size_t kMaxScratchBytes = size_t{256} << 20;

void *CappedScratchAlloc(size_t size) {
  return size <= kMaxScratchBytes ? std::malloc(size) : nullptr;
}

class ScratchSizeCap {
 public:
  ScratchSizeCap() { hs_set_scratch_allocator(CappedScratchAlloc, std::free); }
  ~ScratchSizeCap() { hs_set_scratch_allocator(nullptr, nullptr); }
  ScratchSizeCap(const ScratchSizeCap &) = delete;
  ScratchSizeCap &operator=(const ScratchSizeCap &) = delete;
};

Refusal PrepareScratch(const FileView &f, hs_scratch_t **scratch) {
  *scratch = nullptr;
  const uint64_t list = f.Read<pd_header>(0).scanner_list;
  if (PdIsNone(list)) return Refusal::kNoScanners;
  if (const Refusal r = ReferencedScannersListed(f); r != Refusal::kNone) return r;
  hs_scratch_t *grown = nullptr;
  const ScratchSizeCap cap;
  for (uint64_t at = list; !PdIsNone(f.Word(at)); at += 8) {
    const uint64_t offset = f.Word(at);
    Refusal r = ScannerImageFits(f, offset);
    if (r == Refusal::kNone) {
      // The address is formed only for an offset inside the file: a larger one can wrap.
      const auto *db = reinterpret_cast<const hs_database_t *>(f.base + offset);
      if (hs_alloc_scratch(db, &grown) != HS_SUCCESS) r = Refusal::kScratchAlloc;
    }
    if (r != Refusal::kNone) {
      // On failure the library leaves the scratch as it was, or has freed it and set it NULL.
      if (grown != nullptr) hs_free_scratch(grown);
      return r;
    }
  }
  *scratch = grown;
  return grown != nullptr ? Refusal::kNone : Refusal::kNoScanners;
}

// =============================================================================================
// Choice, release
// =============================================================================================

// Index of the candidate to load (0 or 1), or -1 when neither exists. The second is taken
// only when it alone exists or when its modification second is later than the first's.
int ChooseCandidate(const char *first, const char *second) {
  struct stat st[2];
  const bool exists[2] = {stat(first, &st[0]) == 0, stat(second, &st[1]) == 0};
  if (!exists[0]) return exists[1] ? 1 : -1;
  if (!exists[1]) return 0;
  return st[0].st_mtim.tv_sec < st[1].st_mtim.tv_sec ? 1 : 0;
}

// Releases the loaded database, if any, and returns its mapping address (NULL when none).
const unsigned char *Release() {
  const unsigned char *previous = combined_db.pd_map;
  if (combined_db.pd_scratch != nullptr) hs_free_scratch(combined_db.pd_scratch);
  if (combined_db.pd_map != nullptr) {
    munmap(const_cast<unsigned char *>(combined_db.pd_map), combined_db.pd_map_length);
  }
  if (combined_db.pd_fd >= 0) close(combined_db.pd_fd);
  combined_db.pd_scratch = nullptr;
  combined_db.pd_map = nullptr;
  combined_db.pd_fd = -1;
  combined_db.pd_map_length = 0;
  std::free(combined_db.pd_confirm_checks);
  combined_db.pd_confirm_checks = nullptr;
  combined_db.pd_confirm_words = 0;
  return previous;
}

// Room for one check verdict per confirm_table cell that lies in the file: 2 bits per 8 bytes
// of the rest of the file, zeroed (not touched until asked for).
void PrepareConfirmChecks(const FileView &f) {
  const uint64_t table = PdHeader()->confirm_table;
  if (PdIsNone(table) || table >= f.length) return;
  const uint64_t cells = (f.length - table) / 8;
  const uint64_t words = (cells + 63) / 64;
  if (words == 0) return;
  combined_db.pd_confirm_checks = static_cast<uint64_t *>(std::calloc(2 * words, sizeof(uint64_t)));
  if (combined_db.pd_confirm_checks != nullptr) combined_db.pd_confirm_words = words;
}

// CompiledPatternFits of the confirmation pattern of table cell `cell`, walked once per load.
bool ConfirmationFits(uint64_t cell, const pcre *code, uint64_t available) {
  uint64_t *checks = combined_db.pd_confirm_checks;
  const uint64_t word = cell / 64;
  const uint64_t bit = uint64_t{1} << (cell % 64);
  if (checks == nullptr || word >= combined_db.pd_confirm_words) {
    return CompiledPatternFits(code, available);
  }
  uint64_t *fits = checks + combined_db.pd_confirm_words;
  if ((checks[word] & bit) == 0) {
    if (CompiledPatternFits(code, available)) fits[word] |= bit;
    checks[word] |= bit;
  }
  return (fits[word] & bit) != 0;
}

// Opens path and maps the whole file read-only, with `hint` as the address hint; on success
// the descriptor and the mapping are the caller's.
Refusal MapFile(const char *path, const unsigned char *hint, int *fd_out, FileView *view) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refusal::kOpen;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return Refusal::kStat;
  }
  // A file too short for the fixed header and an empty function_rules list is refused before
  // it is mapped (a 0-byte file cannot be mapped at all).
  if (st.st_size < static_cast<off_t>(kPdFunctionRulesOffset + 8)) {
    close(fd);
    return Refusal::kTooShort;
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // The previous address is only a hint: a reload of an unchanged file usually lands at the
  // same place, but nothing relies on it, and the result is used wherever it lands.
  void *map = mmap(const_cast<unsigned char *>(hint), length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return Refusal::kMap;
  }
  *fd_out = fd;
  *view = FileView{static_cast<const unsigned char *>(map), length};
  return Refusal::kNone;
}

Refusal FileFits(const FileView &f) {
  const pd_header header = f.Read<pd_header>(0);
  if (header.magic != kPdMagic) return Refusal::kMagic;
  if (header.format != kPdFormat) return Refusal::kFormat;
  return RecordsFit(f);
}

// Every check of a load on the mapped file, and its scratch (NULL unless kNone): the one
// sequence that both a load and CheckCombinedFile run.
Refusal CheckMapped(const FileView &f, hs_scratch_t **scratch) {
  *scratch = nullptr;
  if (const Refusal r = FileFits(f); r != Refusal::kNone) return r;
  return PrepareScratch(f, scratch);
}

void Unmap(int fd, const FileView &f) {
  munmap(const_cast<unsigned char *>(f.base), f.length);
  close(fd);
}

// Maps and validates path, and prepares its scratch. *refused_at is set as by RefuseAt when
// the refusing check concerns a record, list or scanner.
Refusal LoadFile(const char *path, uint64_t *refused_at) {
  if (hs_valid_platform() != HS_SUCCESS) return Refusal::kPlatform;
  const unsigned char *previous = Release();

  int fd = -1;
  FileView file{nullptr, 0};
  if (const Refusal r = MapFile(path, previous, &fd, &file); r != Refusal::kNone) return r;
  hs_scratch_t *scratch = nullptr;
  const Refusal r = CheckMapped(file, &scratch);
  if (r != Refusal::kNone && file.refused_at != 0) *refused_at = file.refused_at;
  if (!CombinedLoaded(r)) {
    Unmap(fd, file);
    return r;
  }
  combined_db.pd_fd = fd;
  combined_db.pd_map = file.base;
  combined_db.pd_map_length = file.length;
  combined_db.pd_scratch = scratch;
  PrepareConfirmChecks(file);
  return r;
}

// CheckCombinedFile on a mapping of its own.
Refusal CheckFile(const char *path, uint64_t *refused_at) {
  if (hs_valid_platform() != HS_SUCCESS) return Refusal::kPlatform;
  int fd = -1;
  FileView file{nullptr, 0};
  if (const Refusal r = MapFile(path, nullptr, &fd, &file); r != Refusal::kNone) return r;
  hs_scratch_t *scratch = nullptr;
  Refusal r = CheckMapped(file, &scratch);
  if (scratch != nullptr) hs_free_scratch(scratch);
  // Without a scanner list the load does not look for the scanners a check would run.
  if (r == Refusal::kNoScanners) {
    if (const Refusal unlisted = ReferencedScannersListed(file); unlisted != Refusal::kNone) {
      r = unlisted;
    }
  }
  if (r != Refusal::kNone && file.refused_at != 0) *refused_at = file.refused_at;
  Unmap(fd, file);
  return r;
}


constexpr unsigned long kPcreAddressFreeExtraFlags =
    PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;

}  // namespace

// =============================================================================================
// Internal interface
// =============================================================================================

int LoadCombinedWithReason(const char *path, CombinedRefusal *reason, uint64_t *refused_offset) {
  uint64_t ignored = 0;
  *reason = LoadFile(path, refused_offset != nullptr ? refused_offset : &ignored);
  return CombinedLoaded(*reason) ? 1 : 0;
}

bool PdFindConfirmation(uint32_t id, const pd_confirm_entry **entry, const pcre **pattern,
                        const pcre_extra **extra) {
  if (combined_db.pd_map == nullptr) return false;
  const FileView f{combined_db.pd_map, combined_db.pd_map_length};
  const uint32_t base = PdHeader()->confirm_base;
  const uint64_t table = PdHeader()->confirm_table;
  if (id < base || PdIsNone(table)) return false;
  const uint64_t cell = 8 * static_cast<uint64_t>(id - base);
  if (!f.Has(table, cell + 8)) return false;
  const uint64_t at = f.Word(table + cell);
  if (PdIsNone(at) || !f.Has(at, kPdConfirmPatternOffset)) return false;

  const uint64_t code_at = at + kPdConfirmPatternOffset;
  const auto *code = reinterpret_cast<const pcre *>(f.base + code_at);
  if (!ConfirmationFits(cell / 8, code, f.length - code_at)) return false;
  const uint64_t extra_at = f.Read<pd_confirm_entry>(at).extra;
  const pcre_extra *extra_block = nullptr;
  if (!PdIsNone(extra_at)) {
    if (!f.Has(extra_at, sizeof(pcre_extra))) return false;
    const pcre_extra copy = f.Read<pcre_extra>(extra_at);
    if ((copy.flags & ~kPcreAddressFreeExtraFlags) != 0) return false;
    extra_block = reinterpret_cast<const pcre_extra *>(f.base + extra_at);
  }
  *entry = reinterpret_cast<const pd_confirm_entry *>(f.base + at);
  *pattern = code;
  *extra = extra_block;
  return true;
}

CombinedRefusal CheckCombinedFile(const char *path, uint64_t *refused_offset) {
  uint64_t ignored = 0;
  return CheckFile(path, refused_offset != nullptr ? refused_offset : &ignored);
}

const CombinedDbState &CombinedDb() { return combined_db; }

bool CombinedUsesScanners() {
  if (combined_db.pd_map == nullptr) return false;
  const FileView f{combined_db.pd_map, combined_db.pd_map_length};
  const pd_header h = f.Read<pd_header>(0);
  if (!PdIsNone(h.exclude_scanner) || !PdIsNone(h.domain_scanner)) return true;
  bool uses = false;
  EachFunctionRule(f, [&](uint64_t offset) {
    const pd_function_rule r = f.Read<pd_function_rule>(offset);
    for (const uint64_t s : {r.flow_scanner, r.param_scanner, r.script_scanner,
                             r.param0_scanner, r.param1_scanner}) {
      uses = uses || !PdIsNone(s);
    }
    return Refusal::kNone;
  });
  return uses;
}

void ResetCombinedDbState() {
  Release();
  combined_db.pd_db_paths[0] = nullptr;
  combined_db.pd_db_paths[1] = nullptr;
  combined_db.pd_last_name = nullptr;
  combined_db.pd_last_refusal = CombinedRefusal::kNone;
}

}  // namespace zelt

// =============================================================================================
// API
// =============================================================================================

using zelt::combined_db;

extern "C" void zelt_pd_set_v2_database_paths(const char *first, const char *second) {
  if (first != nullptr) combined_db.pd_db_paths[0] = first;
  if (second != nullptr) combined_db.pd_db_paths[1] = second;
}

extern "C" int zelt_pd_database_init(void) {
  // The defaults are built from the base directory in use now. One that would not fit in a
  // path buffer is left empty, and so does not exist.
  char defaults[2][zelt::kPathBufferSize];
  zelt::OptsPath(zelt::kPdFirstDbFile, defaults[0]);
  zelt::OptsPath(zelt::kPdSecondDbFile, defaults[1]);
  const char *paths[2];
  for (int i = 0; i < 2; ++i) {
    paths[i] = combined_db.pd_db_paths[i] != nullptr ? combined_db.pd_db_paths[i] : defaults[i];
  }

  const int chosen = zelt::ChooseCandidate(paths[0], paths[1]);
  combined_db.pd_last_refusal = zelt::CombinedRefusal::kNone;
  if (chosen < 0) {
    combined_db.pd_last_name = nullptr;
    return 0;
  }
  static constexpr const char *kDefaultNames[2] = {zelt::kPdFirstDbFile, zelt::kPdSecondDbFile};
  combined_db.pd_last_name = combined_db.pd_db_paths[chosen] != nullptr
                                 ? combined_db.pd_db_paths[chosen]
                                 : kDefaultNames[chosen];
  zelt::SetCurrentDbPath(paths[chosen]);
  return zelt::LoadCombinedWithReason(paths[chosen], &combined_db.pd_last_refusal);
}

extern "C" void zelt_pd_database_deinit(void) { zelt::Release(); }

extern "C" int64_t zelt_get_current_db_sig(void) {
  if (combined_db.pd_map != nullptr) return zelt::PdHeader()->db_sig;
  if (global_copy_root != nullptr) return global_copy_root->db_sig;
  return 0;
}
