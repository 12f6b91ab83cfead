// How gtest prints the refusal reasons of the loaders: the enum's name and the value's number,
// which is its position in the enum's declaration.
#ifndef ZELT_TESTING_REFUSAL_PRINT_H
#define ZELT_TESTING_REFUSAL_PRINT_H

#include <ostream>

#include "database/combined_refusal.h"
#include "database/legacy_refusal.h"
#include "shared-storage/dump_reader.h"
#include "shared-storage/mmap_dump_internal.h"

namespace zelt::dump {

inline void PrintTo(Refusal r, std::ostream *os) {
  *os << "Refusal(" << static_cast<int>(r) << ")";
}
inline void PrintTo(MapRefusal r, std::ostream *os) {
  *os << "MapRefusal(" << static_cast<int>(r) << ")";
}

}  // namespace zelt::dump

namespace zelt {

inline void PrintTo(CombinedRefusal r, std::ostream *os) {
  *os << "CombinedRefusal(" << static_cast<int>(r) << ")";
}
inline void PrintTo(LegacyRefusal r, std::ostream *os) {
  *os << "LegacyRefusal(" << static_cast<int>(r) << ")";
}

}  // namespace zelt

#endif  // ZELT_TESTING_REFUSAL_PRINT_H
