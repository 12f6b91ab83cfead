// Fixed-length numbers in arenas and files are encoded with the least-significant byte first and
// are not aligned. Read and write them only through these helpers: each is a memcpy that the
// compiler turns into a plain (unaligned) load or store, which keeps UBSan's alignment check
// quiet. The target is x86-64, which is little-endian.
#ifndef ZELT_UTIL_CODING_H
#define ZELT_UTIL_CODING_H

#include <cstdint>
#include <cstring>

namespace zelt {

inline uint16_t DecodeFixed16(const void *p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t DecodeFixed32(const void *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t DecodeFixed64(const void *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void EncodeFixed16(void *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void EncodeFixed32(void *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void EncodeFixed64(void *p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// A pointer stored as 8 unaligned bytes.
template <typename T = void>
inline T *DecodePointer(const void *p) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(DecodeFixed64(p)));
}
inline void EncodePointer(void *p, const void *v) {
  EncodeFixed64(p, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)));
}

}  // namespace zelt

#endif  // ZELT_UTIL_CODING_H
