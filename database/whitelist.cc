// Rules whitelist files: loading into a map, the listing, release, and the whitelist test.
//
// Numbers in a whitelist file are little-endian and unaligned; they are read only through
// DecodeFixed16/DecodeFixed32.
//
// Version 3 file: the 4-byte api version, then k >= 1 records of 4228 bytes.
//
//   OFFSET  SIZE  DESCRIPTION (one record)
//        0     4  not read
//        4  4096  name, NUL-terminated; empty for the global list
//     4100   128  32 rule identifiers; 0 marks an empty slot
//
// Version 4 file: the 4-byte api version, then entries up to the end of the file.
//
//   OFFSET         SIZE      DESCRIPTION (one entry)
//        0            2      name_len
//        2            name_len  the name and its NUL; empty for the global list
//        2 + name_len 1      n, the number of identifiers
//        3 + name_len 4 * n  rule identifiers
//
// The file is untrusted: every entry is checked against the number of bytes actually read
// before it is touched, and a name is used only when its NUL lies inside its field. The first
// damaged entry ends the walk; entries before it stay in the map.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "containers/map_bulk_set.h"
#include "database/whitelist_internal.h"
#include "util/coding.h"
#include "util/raii.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/whitelist.h"

namespace zelt {

namespace {

constinit WhitelistState whitelist = {
    whitelist.wl_static_buffer, kWlStaticBufferSize, 3, nullptr, nullptr, {},
};

// ---- private helpers ------------------------------------------------------------------------

__attribute__((format(printf, 2, 3))) void Listing(int fd, const char *format, ...) {
  if (fd < 0) return;
  va_list args;
  va_start(args, format);
  vdprintf(fd, format, args);
  va_end(args);
}

bool AnyNonZero(const unsigned char *ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (DecodeFixed32(ids + 4 * i) != 0) return true;
  }
  return false;
}

void ListPadding(int fd, const unsigned char *ids) {
  if (reinterpret_cast<uintptr_t>(ids) % 4 == 0) {
    Listing(fd, "# rules padding ok [%p]\n", static_cast<const void *>(ids));
  } else {
    Listing(fd, "# rules bad padding warning [%p]\n", static_cast<const void *>(ids));
  }
}

// Sorts four identifiers in descending order with a sorting network: five compare-exchanges
// without a branch, where an insertion sort of lists of varying length mispredicts its loops.
void SortFourDescending(uint32_t v[4]) {
  auto exchange = [v](int a, int b) {
    const uint32_t high = std::max(v[a], v[b]);
    const uint32_t low = std::min(v[a], v[b]);
    v[a] = high;
    v[b] = low;
  };
  exchange(0, 1);
  exchange(2, 3);
  exchange(0, 2);
  exchange(1, 3);
  exchange(1, 2);
}

// Sorts n unaligned identifiers in descending order, as qsort with zelt_wl_item_comp does (equal
// identifiers are alike, so any sort gives the same bytes), and tells whether any is non-zero;
// a list of zeros is left as it is. Lists of up to four, the usual ones, go through a network
// padded with zeros, which sort last and so are not among the n written back; up to 32 by
// insertion on the stack as they are read, a list already in order not written back; longer
// ones (a list holds at most 255) by std::sort on a copy. The copies run element by element:
// for lists this short a block copy costs more to start than it saves.
bool SortDescending(unsigned char *ids, uint32_t n) {
  constexpr uint32_t kNetworkMax = 4;
  constexpr uint32_t kInsertionMax = 32;
  uint32_t v[255];
  uint32_t any = 0;
  if (n <= kNetworkMax) {
    v[0] = v[1] = v[2] = v[3] = 0;
    for (uint32_t i = 0; i < n; ++i) {
      v[i] = DecodeFixed32(ids + 4 * i);
      any |= v[i];
    }
    if (any == 0) return false;
    SortFourDescending(v);
  } else {
    bool sorted = true;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t id = DecodeFixed32(ids + 4 * i);
      any |= id;
      uint32_t j = i;
      if (i > 0 && v[i - 1] < id) {
        sorted = false;
        if (n <= kInsertionMax) {
          for (; j > 0 && v[j - 1] < id; --j) v[j] = v[j - 1];
        }
      }
      v[j] = id;
    }
    if (any == 0) return false;
    if (sorted) return true;
    if (n > kInsertionMax) std::sort(v, v + n, std::greater<uint32_t>());
  }
  // From the end: written forwards, the loop is compiled into a block copy.
  for (uint32_t i = n; i-- > 0;) EncodeFixed32(ids + 4 * i, v[i]);
  return true;
}

// The map being filled by one load. Its setter finds a name already loaded without walking
// the name's chain, which holds every name sharing its first 16 bytes.
struct MapFill {
  typed_map *map;
  MapBulkSetter setter;
};

// The typed set of `list` under name, whose strlen is name_length: staged in value_slot, then
// set from there.
void SetList(MapFill &fill, const char *name, uint64_t name_length, unsigned char *list) {
  std::memcpy(fill.map->value_slot, &list, sizeof list);
  // On -1 (no memory) the script simply has no list.
  fill.setter.Set(name, name_length, fill.map->value_slot, sizeof fill.map->value_slot);
}

// Sorts a list's identifiers and puts the list in the map under name (of strlen name_length),
// or makes it the global list: the first list with an empty name and a non-zero identifier.
// `list` is what the map value points to (the identifier array under version 3, the count byte
// under version 4).
void StoreList(MapFill &fill, const char *name, uint64_t name_length, unsigned char *ids,
               uint32_t n, unsigned char *list) {
  const bool nonzero = SortDescending(ids, n);
  if (name_length == 0 && whitelist.global_whitelist == nullptr && nonzero) {
    whitelist.global_whitelist = list;
    return;
  }
  SetList(fill, name, name_length, list);
}

// ---- version 3 ------------------------------------------------------------------------------

// The listing of one version 3 record, before it is sorted.
void ListV3Record(int fd, const char *name, const unsigned char *ids) {
  if (!AnyNonZero(ids, kWlV3Ids)) {
    Listing(fd, "\"%s\": []\n", name);
    return;
  }
  Listing(fd, "\"%s\":\n", name);
  ListPadding(fd, ids);
  for (uint32_t i = 0; i < kWlV3Ids; ++i) {
    const uint32_t id = DecodeFixed32(ids + 4 * i);
    if (id != 0) Listing(fd, "- %u\n", id);
  }
}

void WalkV3(MapFill &fill, unsigned char *buffer, uint32_t size, int fd) {
  if (size <= 4 || (size - 4) % kWlV3RecordSize != 0) return;
  for (uint32_t offset = 4; offset < size; offset += kWlV3RecordSize) {
    unsigned char *record = buffer + offset;
    const char *name = reinterpret_cast<const char *>(record + 4);
    unsigned char *ids = record + 4 + kWlV3NameSize;
    const void *nul = std::memchr(name, '\0', kWlV3NameSize);
    if (nul == nullptr) return;  // damaged record
    const uint64_t name_length = static_cast<const char *>(nul) - name;

    if (fd >= 0) ListV3Record(fd, name, ids);
    StoreList(fill, name, name_length, ids, kWlV3Ids, ids);
  }
}

// ---- version 4 ------------------------------------------------------------------------------

// The listing of one version 4 entry, before it is sorted.
void ListV4Entry(int fd, const char *name, const unsigned char *ids, uint32_t n) {
  if (n == 0) {
    Listing(fd, "\"%s\": []\n", name);
    return;
  }
  Listing(fd, "\"%s\":\n", name);
  ListPadding(fd, ids);
  for (uint32_t i = 0; i < n; ++i) Listing(fd, "- %u\n", DecodeFixed32(ids + 4 * i));
}

// Offsets are 64-bit so that no sum of 32-bit file values can wrap.
void WalkV4(MapFill &fill, unsigned char *buffer, uint32_t size, int fd) {
  uint64_t offset = 4;
  for (;;) {
    const uint64_t name_at = offset + 2;
    if (name_at >= size) return;
    const uint64_t count_at = name_at + DecodeFixed16(buffer + offset);
    if (count_at >= size) return;
    const uint64_t ids_at = count_at + 1;
    if (ids_at >= size) return;
    const uint32_t n = buffer[count_at];
    const uint64_t end = ids_at + 4 * uint64_t{n};
    if (end > size) return;
    const char *name = reinterpret_cast<const char *>(buffer + name_at);
    const void *nul = std::memchr(name, '\0', count_at - name_at);
    if (nul == nullptr) return;  // name runs on
    const uint64_t name_length = static_cast<const char *>(nul) - name;

    unsigned char *count = buffer + count_at;
    unsigned char *ids = buffer + ids_at;
    if (fd >= 0) ListV4Entry(fd, name, ids, n);
    if (n == 0) {
      SetList(fill, name, name_length, count);
    } else {
      StoreList(fill, name, name_length, ids, n, count);
    }
    if (end == size) return;
    offset = end;
  }
}

// ---- loading --------------------------------------------------------------------------------

// Makes wl_buffer hold at least `size` bytes: the static buffer for a file shorter than it, a
// heap buffer already as large, else a new heap buffer of exactly `size`. false when that
// allocation fails (the static buffer is back).
bool ReserveBuffer(uint64_t size) {
  const bool on_heap = whitelist.wl_buffer != whitelist.wl_static_buffer;
  if (size < whitelist.wl_buffer_capacity || (on_heap && size == whitelist.wl_buffer_capacity)) {
    return true;
  }
  zelt_free_wl_buffer();
  auto *heap = static_cast<unsigned char *>(std::malloc(size));
  if (heap == nullptr) return false;
  whitelist.wl_buffer = heap;
  whitelist.wl_buffer_capacity = static_cast<uint32_t>(size);
  return true;
}

// Reads up to `size` bytes into buffer, as fread does: the bytes read before the end of the
// file or an error. A descriptor rather than a stream, whose buffer would be one more
// allocation per load for a file that is read whole anyway.
size_t ReadUpTo(int fd, unsigned char *buffer, uint64_t size) {
  uint64_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  return got;
}

// The api version from the first bytes read; a file shorter than 4 bytes gives its bytes
// followed by zeros.
uint32_t ApiVersion(const unsigned char *buffer, size_t length) {
  unsigned char bytes[4] = {};
  std::memcpy(bytes, buffer, length < 4 ? length : 4);
  return DecodeFixed32(bytes);
}

// About how many lists a file of `length` bytes holds: exactly, for version 3; for version 4,
// as many as entries of 64 bytes would make (a script path and a few identifiers).
uint64_t ExpectedEntries(uint32_t version, uint32_t length) {
  if (version == 3) return length > 4 ? (length - 4) / kWlV3RecordSize : 0;
  return length / 64;
}

}  // namespace

const WhitelistState &Whitelist() { return whitelist; }

void ResetWhitelistState() {
  zelt_free_wl_buffer();
  whitelist.whitelist_api_ver = 3;
  whitelist.global_whitelist = nullptr;
  whitelist.cur_script_whitelist = nullptr;
}

// The map to consult: the caller's, else the loaded database's (none while nothing is loaded).
void SelectScriptWhitelist(typed_map *given, const char *script) {
  typed_map *map = given;
  if (map == nullptr && global_copy_root != nullptr) map = &global_copy_root->rules_whitelist;
  const void *found = map != nullptr && script != nullptr ? typed_map_get(map, script) : nullptr;
  whitelist.cur_script_whitelist =
      found != nullptr ? DecodePointer<const unsigned char>(found) : nullptr;
}

void ClearScriptWhitelist() { whitelist.cur_script_whitelist = nullptr; }

}  // namespace zelt

using zelt::whitelist;

// ---- API ------------------------------------------------------------------------------------

// Reads the file once into the buffer and walks it in place: one allocation per map entry, one
// for the buffer when the file does not fit it, and the setter's index of the names (freed on
// return), so that the work is linear in the file whatever the names share. The file is read
// through a descriptor, without a stream and its buffer.
extern "C" void zelt_read_whitelist_from_file2(typed_map *map, const char *path, int fd) {
  if (map == nullptr || path == nullptr) return;
  zelt::UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return;
  zelt::Listing(fd, "---\n");
  struct stat st;
  if (stat(path, &st) != 0) return;

  // Whatever the walk below finds, the lists of the old file are gone with the old buffer
  // contents: the global list and the current script's list would point at stale or freed
  // bytes. The script's list is found again when the script name is set.
  whitelist.global_whitelist = nullptr;
  whitelist.cur_script_whitelist = nullptr;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > UINT32_MAX || !zelt::ReserveBuffer(size)) {
    zelt::Listing(fd, "...\n");
    return;
  }
  // Only the bytes read are walked: a file that shrank since stat leaves stale bytes behind.
  const size_t got = zelt::ReadUpTo(file.get(), whitelist.wl_buffer, size);
  if (got == 0) {
    zelt::Listing(fd, "...\n");
    return;
  }
  whitelist.whitelist_api_ver = zelt::ApiVersion(whitelist.wl_buffer, got);
  zelt::Listing(fd, "# API_VER: %u\n", whitelist.whitelist_api_ver);
  const auto length = static_cast<uint32_t>(got);
  zelt::MapFill fill{map, zelt::MapBulkSetter(zelt::kHeapAllocator, &map->head)};
  fill.setter.Expect(zelt::ExpectedEntries(whitelist.whitelist_api_ver, length));
  if (whitelist.whitelist_api_ver == 3) {
    zelt::WalkV3(fill, whitelist.wl_buffer, length, fd);
  } else if (whitelist.whitelist_api_ver == 4) {
    zelt::WalkV4(fill, whitelist.wl_buffer, length, fd);
  }
  fill.setter.Finish();
  zelt::Listing(fd, "...\n");
}

extern "C" void zelt_read_whitelist_from_file(typed_map *map, const char *path) {
  zelt_read_whitelist_from_file2(map, path, -1);
}

extern "C" void zelt_free_rules_whitelist(typed_map *map) {
  static constexpr unsigned char kZero[sizeof(typed_map)] = {};
  if (map == nullptr || std::memcmp(map, kZero, sizeof *map) == 0) return;
  // One walk that frees every entry: the map ends as removing its keys one by one (each the
  // first that a fresh cursor yields) and then deinitialising leaves it, without a walk from
  // the first bucket after every removal.
  map_deinit_(&map->head);
  // The lists found through the map are forgotten with it.
  whitelist.global_whitelist = nullptr;
  whitelist.cur_script_whitelist = nullptr;
  std::memset(map, 0, sizeof *map);
}

extern "C" void zelt_free_wl_buffer(void) {
  if (whitelist.wl_buffer == whitelist.wl_static_buffer) return;
  std::free(whitelist.wl_buffer);
  whitelist.wl_buffer = whitelist.wl_static_buffer;
  whitelist.wl_buffer_capacity = zelt::kWlStaticBufferSize;
  // The global list and the current script's list lived in the freed buffer.
  whitelist.global_whitelist = nullptr;
  whitelist.cur_script_whitelist = nullptr;
}

extern "C" int zelt_wl_item_comp(const void *a, const void *b) {
  const uint32_t x = zelt::DecodeFixed32(a);
  const uint32_t y = zelt::DecodeFixed32(b);
  if (x < y) return 1;
  if (x > y) return -1;
  return 0;
}

// ---- whitelist test -------------------------------------------------------------------------

namespace zelt {
namespace {

// Binary search of n identifiers sorted in descending order.
bool SearchDescending(const unsigned char *ids, uint32_t n, uint32_t id) {
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint32_t element = DecodeFixed32(ids + 4 * mid);
    if (id < element) {
      lo = mid + 1;
    } else if (id > element) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

// A script list whose first identifier is 0 holds no rule and whitelists every rule; a version
// 4 list with no identifiers at all whitelists nothing.
bool ScriptListHas(const unsigned char *list, uint32_t version, uint32_t id) {
  if (version == 3) {
    return DecodeFixed32(list) == 0 || SearchDescending(list, kWlV3Ids, id);
  }
  const uint32_t n = list[0];
  if (n == 0) return false;
  return DecodeFixed32(list + 1) == 0 || SearchDescending(list + 1, n, id);
}

// The global list has no every-rule form.
bool GlobalListHas(const unsigned char *list, uint32_t version, uint32_t id) {
  if (version == 3) return SearchDescending(list, kWlV3Ids, id);
  return SearchDescending(list + 1, list[0], id);
}

}  // namespace
}  // namespace zelt

namespace zelt {

int WhitelistTest(uint32_t id) {
  const uint32_t version = whitelist.whitelist_api_ver;
  if (version != 3 && version != 4) return 0;
  const unsigned char *script = whitelist.cur_script_whitelist;
  if (script != nullptr && ScriptListHas(script, version, id)) return 1;
  const unsigned char *global = whitelist.global_whitelist;
  if (global != nullptr && GlobalListHas(global, version, id)) return 1;
  return 0;
}

}  // namespace zelt
