// One bit per byte offset of a file or arena, for the load-time walks that must visit each
// record once however many links lead to it: a record at offset o is visited when its bit is
// first set. The bits are heap memory of one load (length / 8 bytes), allocated when the load
// starts and released with it; never on a check's path.
#ifndef ZELT_DATABASE_OFFSET_BITS_H
#define ZELT_DATABASE_OFFSET_BITS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zelt {

class OffsetBits {
 public:
  // Bits for the offsets [0, length). Without memory the set is unusable (ok() false) and
  // every offset reads as not yet set: a walk then visits a record once per link, within the
  // step allowance of its load.
  explicit OffsetBits(uint64_t length)
      : length_(length),
        words_(static_cast<uint64_t *>(std::calloc(length / 64 + 1, sizeof(uint64_t)))) {}
  OffsetBits(const OffsetBits &) = delete;
  OffsetBits &operator=(const OffsetBits &) = delete;
  ~OffsetBits() { std::free(words_); }

  bool ok() const { return words_ != nullptr; }

  // Sets the bit of offset; true when it was already set. An offset past the end is never set.
  bool TestAndSet(uint64_t offset) {
    if (words_ == nullptr || offset >= length_) return false;
    uint64_t &word = words_[offset / 64];
    const uint64_t bit = uint64_t{1} << (offset % 64);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  }

  bool Test(uint64_t offset) const {
    return words_ != nullptr && offset < length_ &&
           (words_[offset / 64] & (uint64_t{1} << (offset % 64))) != 0;
  }

  void Clear() {
    if (words_ != nullptr) std::memset(words_, 0, (length_ / 64 + 1) * sizeof(uint64_t));
  }

 private:
  uint64_t length_;
  uint64_t *words_;
};

}  // namespace zelt

#endif  // ZELT_DATABASE_OFFSET_BITS_H
