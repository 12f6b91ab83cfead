// The CRC-32 of the dump files, and the implementations behind it, exposed for tests and
// benchmarks.
//
// All compute the same CRC-32: most significant bit first, polynomial 0x04C11DB7, initial value
// 0 (or the `crc` of an earlier call), no reflection, no final XOR. The public entry point picks
// the carry-less multiply version once per process when the processor has PCLMULQDQ and SSSE3
// (the 512-bit one when it has VPCLMULQDQ and AVX-512 as well).
#ifndef ZELT_SHARED_STORAGE_CRC32_INTERNAL_H
#define ZELT_SHARED_STORAGE_CRC32_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace zelt::crc32 {

// CRC-32, most significant bit first, polynomial 0x04C11DB7, initial value 0, no reflection, no
// final XOR. `crc` continues an earlier call (0 to start). Carry-less multiply folding when the
// processor has PCLMULQDQ, slice-by-8 otherwise.
uint32_t DumpCrc32(uint32_t crc, const void *data, size_t len);

// Slice-by-8 over eight 256-entry tables (8 KiB); about 2 GB/s. The portable fallback.
uint32_t Slice8(uint32_t crc, const uint8_t *p, size_t len);

// Folding 64-byte blocks with PCLMULQDQ, then slice-by-8 for the last bytes. Call only when
// ClmulSupported() is true.
uint32_t Clmul(uint32_t crc, const uint8_t *p, size_t len);

// True when the processor runs Clmul (PCLMULQDQ and SSSE3).
bool ClmulSupported();

// Folding 256-byte blocks with the 512-bit VPCLMULQDQ, then as Clmul. Call only when
// ClmulWideSupported() is true.
uint32_t ClmulWide(uint32_t crc, const uint8_t *p, size_t len);

// True when the processor runs ClmulWide (AVX-512F, AVX-512BW and VPCLMULQDQ, and Clmul).
bool ClmulWideSupported();

}  // namespace zelt::crc32

#endif  // ZELT_SHARED_STORAGE_CRC32_INTERNAL_H
