/* Compiled as C on every build: the public headers must stay usable from a C compiler. */
#include "zelt/zelt.h"

int zelt_c_header_check(void) { return ZELT_DUMP_KEY; }
