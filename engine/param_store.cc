// The parameter store: the values of the hooked call under test, in ten fixed slots.
//
// param_slot (1035 bytes, slots contiguous):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     8  prefix   "PHPFP_A=" for slot 0 ... "PHPFP_J=" for slot 9, never changed
//        8  1027  value    the copied value, NUL-terminated at or before byte 1024 of the area
//
// Invariants: count is 0 to 10; for every stored slot, lengths[i] <= 1024, so reading
// lengths[i] bytes from the value area never leaves the slot. Readers rely on the recorded
// length, not on the NUL. Nothing here allocates.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/params_internal.h"
#include "zelt/params.h"

namespace zelt {
namespace {

struct param_slot {
  char prefix[ZELT_PARAM_PREFIX_SIZE];
  char value[ZELT_PARAM_VALUE_AREA];
};
static_assert(sizeof(param_slot) == ZELT_PARAM_SLOT_SIZE);
static_assert(alignof(param_slot) == 1, "slots must lie back to back");
static_assert(offsetof(param_slot, value) == 8);

struct param_store_state {
  param_slot slots[ZELT_PARAM_SLOTS];
  int32_t lengths[ZELT_PARAM_SLOTS];
  int32_t count;
};
static_assert(offsetof(param_store_state, slots[1]) == ZELT_PARAM_SLOT_SIZE);

constexpr param_slot MakeSlot(char letter) {
  param_slot s{};
  constexpr char kPrefix[] = "PHPFP_?=";
  for (int i = 0; i < ZELT_PARAM_PREFIX_SIZE; ++i) s.prefix[i] = kPrefix[i];
  s.prefix[6] = letter;
  return s;
}

constexpr param_store_state kEmptyStore = {
    {MakeSlot('A'), MakeSlot('B'), MakeSlot('C'), MakeSlot('D'), MakeSlot('E'), MakeSlot('F'),
     MakeSlot('G'), MakeSlot('H'), MakeSlot('I'), MakeSlot('J')},
    {},
    0,
};

// The one process-wide store, constant-initialised: prefixes set, values and lengths zero.
constinit param_store_state param_store = kEmptyStore;

// The slot index behind a getter position, or -1 when no stored value is there.
int StoredIndex(int i) {
  return (i >= 0 && i < param_store.count && i < ZELT_PARAM_SLOTS) ? i : -1;
}

// Copies n bytes of value, stopping at an inner NUL and filling the rest of the n bytes with
// NULs (what strncpy does), which is what a recorded length beyond the text then reads. Short
// values, the common arguments, are copied byte by byte: a library call costs more than them.
void CopyUpToNul(char *out, const char *value, size_t n) {
  constexpr size_t kShort = 32;
  size_t text = 0;
  if (n <= kShort) {
    while (text < n && value[text] != '\0') {
      out[text] = value[text];
      ++text;
    }
  } else {
    const void *nul = std::memchr(value, '\0', n);
    text = nul == nullptr ? n : static_cast<size_t>(static_cast<const char *>(nul) - value);
    std::memcpy(out, value, text);
  }
  if (text < n) std::memset(out + text, 0, n - text);
}

int AddParam(const char *value, uint64_t length) {
  if (param_store.count >= ZELT_PARAM_SLOTS) return -1;
  param_slot &slot = param_store.slots[param_store.count];
  int32_t recorded = 0;
  size_t copy = 0;
  if (value != nullptr) {
    if (length <= ZELT_PARAM_MAX_VALUE) {
      copy = static_cast<size_t>(length);
      recorded = static_cast<int32_t>(length);
    } else {
      copy = ZELT_PARAM_MAX_VALUE;
      recorded = ZELT_PARAM_MAX_VALUE - 1;
    }
    CopyUpToNul(slot.value, value, copy);
  }
  // The terminator is written rather than read from value[length]: the caller's buffer need
  // not extend past its length, and a truncated value must still end inside the area.
  slot.value[copy] = '\0';
  param_store.lengths[param_store.count] = recorded;
  ++param_store.count;
  return 0;
}

const char *GetParam(int i, int *length) {
  const int slot = StoredIndex(i);
  if (length != nullptr) *length = slot < 0 ? 0 : param_store.lengths[slot];
  return slot < 0 ? nullptr : param_store.slots[slot].value;
}

}  // namespace

void ResetParamStoreState() { param_store = kEmptyStore; }

}  // namespace zelt

using zelt::param_store;

extern "C" {

int zelt_add_func_param_new(const char *value, uint64_t length) {
  return zelt::AddParam(value, length);
}

int zelt_add_func_param_value_new(const char *value, uint64_t length) {
  return zelt::AddParam(value, length);
}

int zelt_add_func_param_value_add_new(const char *value, uint64_t length) {
  return zelt::AddParam(value, length);
}

void zelt_free_func_params_new(void) { param_store.count = 0; }

int zelt_get_params_new_numb(void) { return param_store.count; }

const char *zelt_get_params_new(int *cursor, int *length) {
  if (cursor == nullptr) return zelt::GetParam(-1, length);
  const char *value = zelt::GetParam(*cursor, length);
  *cursor = value == nullptr ? -1 : *cursor + 1;
  return value;
}

const char *zelt_get_params_index_new(int *index, int *length) {
  if (index == nullptr) return zelt::GetParam(-1, length);
  const char *value = zelt::GetParam(*index, length);
  if (value == nullptr) *index = -1;
  return value;
}

const char *zelt_get_params_new_raw(int i) {
  const int slot = zelt::StoredIndex(i);
  return slot < 0 ? nullptr : param_store.slots[slot].prefix;
}

}  // extern "C"
