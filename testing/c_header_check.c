/* Compiled as C on every build: the public headers must stay usable from a C compiler. */
#include "zelt/zelt.h"

int zelt_c_header_check(void) { return ZELT_DUMP_KEY; }

/* The records of the one-call API as a C host fills and reads them. */
int zelt_c_header_check_call(const call_handle *handle, const char *script) {
  const char *const args[] = {"a"};
  const uint64_t lengths[] = {1};
  const call_settings settings = {0, 0, 0, 1};
  call_verdict verdict;
  const int result = zelt_check_call(handle, args, lengths, 1, script, &settings, &verdict);
  return result + verdict.action + verdict.code + zelt_call_handle_code(handle) +
         (zelt_last_load_error() != NULL);
}
