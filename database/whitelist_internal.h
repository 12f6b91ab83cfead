// The rules-whitelist state and the whitelist test, for the rule matchers and file checks.
//
// The state is private to whitelist.cc; the script-name code selects the current script's list
// through SelectScriptWhitelist, and everything else reads the state through Whitelist().
//
// A list handed out (global_whitelist, the map values, the current script's list) points into
// wl_buffer and has one of two forms, chosen by the api version of the file read last:
//   version 3: 32 unsigned 32-bit identifiers, 0 for an empty slot;
//   version 4: a count byte n followed by n unaligned unsigned 32-bit identifiers.
// Identifiers are sorted in descending order when any of them is non-zero, so zeros come last.
#ifndef ZELT_DATABASE_WHITELIST_INTERNAL_H
#define ZELT_DATABASE_WHITELIST_INTERNAL_H

#include <cstdint>

#include "zelt/containers.h"

namespace zelt {

inline constexpr uint32_t kWlStaticBufferSize = 100000;
inline constexpr uint32_t kWlV3RecordSize = 4228;
inline constexpr uint32_t kWlV3NameSize = 4096;
inline constexpr uint32_t kWlV3Ids = 32;

struct WhitelistState {
  unsigned char *wl_buffer;      // wl_static_buffer or a heap buffer of wl_buffer_capacity
  uint32_t wl_buffer_capacity;
  uint32_t whitelist_api_ver;    // of the file read last; any value
  const unsigned char *global_whitelist;  // NULL, or a list inside wl_buffer
  // The current script's list: NULL, or a value of the map it was selected from.
  const unsigned char *cur_script_whitelist;
  alignas(16) unsigned char wl_static_buffer[kWlStaticBufferSize];
};

const WhitelistState &Whitelist();

// Makes the list of script (a corrected script name) in given, or when given is NULL in the
// loaded database's rules whitelist, the current script's list; none when either is missing.
// One map lookup.
void SelectScriptWhitelist(typed_map *given, const char *script);
void ClearScriptWhitelist();

// The whitelist test: 1 when rule identifier id is whitelisted for the current script (its
// list) or globally (global_whitelist), else 0. Always 0 when the file read last is neither
// version 3 nor 4. Searches the lists in place; allocates nothing.
int WhitelistTest(uint32_t id);

// Returns to the start state: the heap buffer freed, version 3, no lists.
void ResetWhitelistState();

}  // namespace zelt

#endif  // ZELT_DATABASE_WHITELIST_INTERNAL_H
