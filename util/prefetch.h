// Fetching memory ahead of a walk that will read it.
#ifndef ZELT_UTIL_PREFETCH_H
#define ZELT_UTIL_PREFETCH_H

namespace zelt {

// Starts fetching the cache line at p. It takes any address, reads nothing and never faults,
// so a walk may fetch what a record names before it has checked that record. GCC's dead-code
// elimination drops __builtin_prefetch in the load-time walks (its result is unused and the
// walks are otherwise pure), so on x86-64 the instruction is written out.
inline void PrefetchAddress(const void *p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace zelt

#endif  // ZELT_UTIL_PREFETCH_H
