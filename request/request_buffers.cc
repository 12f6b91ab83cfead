// The request buffers: the prepared buffer (a table of texts) and the queue buffer (the flow
// of the request).
//
// The queue text is built at the front of its area so that the newest code is always first
// without shifting: it grows towards the area's start and is moved back to the area's end only
// when fewer than two bytes are left in front of it. Invariants, once initialised:
//   queue_area <= queue_text, queue_text + queue_text_size <= queue_area + kQueueAreaSize,
//   queue_text[queue_text_size - 1] == '\0', queue_text_size == 2 * queue_codes + 1 <= 1025.
// Before initialisation queue_text is NULL and queue_text_size 0.
//
// Nothing here allocates.

#include <cctype>
#include <cstdint>
#include <cstring>

#include "request/request_buffers_internal.h"
#include "zelt/buffers.h"

namespace zelt {
namespace {

// =============================================================================================
// State
// =============================================================================================

constexpr int kPreparedSlots = ZELT_PREPARED_SLOTS;
constexpr int kPreparedReqSlots = ZELT_PREPARED_REQ_SLOTS;
constexpr size_t kPreparedSlotSize = ZELT_PREPARED_SLOT_SIZE;
constexpr size_t kQueueAreaSize = ZELT_QUEUE_AREA_SIZE;
constexpr uint64_t kQueueMaxCodes = ZELT_QUEUE_MAX_CODES;

struct PreparedBuffer {
  char prepared_slots[kPreparedSlots][kPreparedSlotSize];  // each always NUL-terminated
  int prepared_count;  // slots in use, 0 to kPreparedSlots
  int prepared_fixed;  // slots fixed as request data; 0 when not fixed
  // Slots written since the last clear, prepared_count or more (a restore lowers the count,
  // not this). Every byte of the slots from here on is zero, so a clear zeroes only the slots
  // before it: a request that prepares a few texts does not pay for all 100 slots.
  int prepared_written;
};

struct QueueBuffer {
  char queue_area[kQueueAreaSize];
  char *queue_text;           // first character (the newest code); NULL before init
  uint64_t queue_text_size;   // length + 1; 0 before init
  uint64_t queue_codes;       // codes held, at most kQueueMaxCodes
  uint64_t queue_anyop;       // unrelated operations since the last code was offered
  uint64_t queue_repeat_gap;  // a repeat of the newest code needs this many of them
};

PreparedBuffer prepared_buffer;
QueueBuffer queue_buffer;

// =============================================================================================
// Helpers
// =============================================================================================

int AddPrepared(const char *text, int limit) {
  if (text == nullptr) return 0;
  PreparedBuffer &b = prepared_buffer;
  if (b.prepared_count >= limit) return -1;
  char *slot = b.prepared_slots[b.prepared_count];
  std::strncpy(slot, text, kPreparedSlotSize - 1);
  slot[kPreparedSlotSize - 1] = '\0';
  ++b.prepared_count;
  if (b.prepared_written < b.prepared_count) b.prepared_written = b.prepared_count;
  return 1;
}

char *QueueAreaEnd() { return queue_buffer.queue_area + kQueueAreaSize; }

}  // namespace

void ResetRequestBuffersState() {
  std::memset(&prepared_buffer, 0, sizeof prepared_buffer);
  std::memset(&queue_buffer, 0, sizeof queue_buffer);
}

}  // namespace zelt

// =============================================================================================
// API
// =============================================================================================

using zelt::prepared_buffer;
using zelt::queue_buffer;

extern "C" {

// Work: zeroes the slots written since the last clear (4096 bytes each), not all 100.
void zelt_clear_prepared_buffer(void) {
  std::memset(prepared_buffer.prepared_slots, 0,
              static_cast<size_t>(prepared_buffer.prepared_written) * zelt::kPreparedSlotSize);
  prepared_buffer.prepared_written = 0;
  prepared_buffer.prepared_count = 0;
  prepared_buffer.prepared_fixed = 0;
}

int zelt_add_prepared_buffer_req_data(const char *text) {
  return zelt::AddPrepared(text, zelt::kPreparedReqSlots);
}

int zelt_fix_prepared_buffer(void) {
  prepared_buffer.prepared_fixed = prepared_buffer.prepared_count;
  return prepared_buffer.prepared_fixed;
}

int zelt_add_prepared_buffer_dyn_data(const char *text) {
  return zelt::AddPrepared(text, zelt::kPreparedSlots);
}

int zelt_restore_buffer_for_dynamic(void) {
  prepared_buffer.prepared_count = prepared_buffer.prepared_fixed;
  return prepared_buffer.prepared_count;
}

int zelt_is_prepared_buffer_fixed(void) { return prepared_buffer.prepared_fixed; }

int zelt_prepared_buffer_length(void) { return prepared_buffer.prepared_count; }

const char *zelt_prepared_buffer_get(int index) {
  if (index < 0 || index >= prepared_buffer.prepared_count) return nullptr;
  return prepared_buffer.prepared_slots[index];
}

void zelt_queue_buffer_init(uint64_t repeat_gap) {
  zelt::QueueBuffer &q = queue_buffer;
  q.queue_repeat_gap = repeat_gap;
  q.queue_text = zelt::QueueAreaEnd() - 1;
  q.queue_text[0] = '\0';
  q.queue_text_size = 1;
  q.queue_codes = 0;
  q.queue_anyop = 0;
}

void zelt_queue_buffer_anyop(void) { ++queue_buffer.queue_anyop; }

void zelt_queue_buffer_add(char code) {
  zelt::QueueBuffer &q = queue_buffer;
  // Before initialisation there is no text to compare with or to prepend to.
  if (q.queue_text == nullptr) return;
  if (code == q.queue_text[0] && q.queue_anyop < q.queue_repeat_gap) {
    q.queue_anyop = 0;
    return;
  }
  if (q.queue_codes == zelt::kQueueMaxCodes) {
    // Drop the oldest code with its '|': the text now ends two bytes earlier.
    q.queue_text_size -= 2;
    q.queue_text[q.queue_text_size - 1] = '\0';
  } else {
    ++q.queue_codes;
  }
  if (q.queue_text - q.queue_area < 2) {
    char *moved = zelt::QueueAreaEnd() - q.queue_text_size;
    std::memmove(moved, q.queue_text, q.queue_text_size);
    q.queue_text = moved;
  }
  q.queue_text -= 2;
  q.queue_text[0] = code;
  q.queue_text[1] = '|';
  q.queue_text_size += 2;
  q.queue_anyop = 0;
}

char *zelt_queue_buffer_string(void) { return queue_buffer.queue_text; }

uint64_t zelt_queue_buffer_string_len(void) {
  return queue_buffer.queue_text_size == 0 ? 0 : queue_buffer.queue_text_size - 1;
}

void zelt_queue_buffer_uppercase_last(void) {
  if (queue_buffer.queue_text == nullptr) return;
  queue_buffer.queue_text[0] =
      static_cast<char>(std::toupper(static_cast<unsigned char>(queue_buffer.queue_text[0])));
}

}  // extern "C"
