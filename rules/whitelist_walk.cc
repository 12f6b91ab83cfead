/*
 * Finds the first record or entry of a whitelist file that ends a read early. The leading 4-byte
 * version selects a walk over fixed-size records or variable-length entries, both starting right
 * after it. Each offset is checked against the file size before the bytes there are read.
 */
#include "rules/whitelist_walk.h"

#include <cstring>

#include "util/coding.h"

namespace zelt::rules {
namespace {

constexpr uint64_t kVersionBytes = 4;
constexpr uint64_t kV3RecordSize = 4228;
constexpr uint64_t kV3NameAt = 4;
constexpr uint64_t kV3NameSize = 4096;

bool HoldsNul(std::string_view bytes, uint64_t at, uint64_t size) {
  return std::memchr(bytes.data() + at, '\0', size) != nullptr;
}

// Needs at least 4 bytes, or the unsigned subtraction wraps; WhitelistWalkStop ensures it.
std::optional<WhitelistStop> V3Stop(std::string_view bytes) {
  const uint64_t records = bytes.size() - kVersionBytes;
  // A file of exactly the version holds no record: read to its end, with no list.
  if (records % kV3RecordSize != 0) {
    // For 9000 bytes, 8996 follow the version: two whole records and a rest, so the offset is 4 +
    // 2 * 4228 = 8460.
    return WhitelistStop{"v3_size",
                         kVersionBytes + records / kV3RecordSize * kV3RecordSize,
                         "the size minus 4 is not a multiple of 4228: the reader lists no entry"};
  }
  for (uint64_t at = kVersionBytes; at < bytes.size(); at += kV3RecordSize) {
    if (!HoldsNul(bytes, at + kV3NameAt, kV3NameSize)) {
      return WhitelistStop{"v3_name", at,
                           "the record's 4096-byte name field holds no NUL: the reader stops "
                           "before it, dropping it and every later record"};
    }
  }
  return std::nullopt;
}

std::optional<WhitelistStop> V4Stop(std::string_view bytes) {
  const uint64_t end = bytes.size();
  const auto stop = [](uint64_t at, const char *why) {
    return WhitelistStop{"v4_entry", at, std::string(why) + "; the reader stops before it"};
  };
  uint64_t at = kVersionBytes;
  // Since next > end returns below, at never passes end and the inequality suffices.
  while (at != end) {
    const uint64_t name = at + 2;
    if (name >= end) return stop(at, "the entry's name_len runs past the end of the file");
    const uint64_t count_at = name + DecodeFixed16(bytes.data() + at);
    if (count_at >= end) return stop(at, "the entry's name runs past the end of the file");
    const uint64_t ids = count_at + 1;
    if (ids >= end) return stop(at, "the entry's count byte is the last byte of the file");
    // The cast keeps counts above 127 positive where char is signed. With at 4, name_len 6 and
    // count 2: count_at 12, ids 13, next 21.
    const uint64_t next = ids + 4 * static_cast<uint8_t>(bytes[count_at]);
    if (next > end) return stop(at, "the entry's identifiers run past the end of the file");
    // A name_len of 0 gives an empty field, which holds no NUL and so stops here.
    if (!HoldsNul(bytes, name, count_at - name)) {
      return stop(at, "the entry's name field holds no NUL");
    }
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WhitelistStop> WhitelistWalkStop(std::string_view bytes) {
  if (bytes.size() < kVersionBytes) return std::nullopt;
  switch (DecodeFixed32(bytes.data())) {
    case 3:
      return V3Stop(bytes);
    case 4:
      return V4Stop(bytes);
    default:
      return std::nullopt;
  }
}

}  // namespace zelt::rules
