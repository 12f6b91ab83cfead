// Address ranges kept out of use while mapped twins are converted, and the converter of the
// rules tool that uses them (for the twins install stages and those compile writes).
//
// The converter (brp_create_mmap_dump) maps its output where the system chooses and records
// that address; it unmaps when done, so converting several files one after another would record
// the same address for all of them. A loader holds the twins of one set mapped together (the
// database, the script index, the rules of each script it met), and a process that loaded the
// installed set keeps its twins mapped while it maps, lazily, the rule files of the new one.
// So every converted range, and every range an installed twin records, is reserved with an
// inaccessible anonymous mapping until all conversions are done: the next conversion lands
// elsewhere.
#ifndef ZELT_RULES_INSTALL_ADDRESSES_H
#define ZELT_RULES_INSTALL_ADDRESSES_H

#include <cstdint>
#include <string>
#include <vector>

namespace zelt::rules {

struct AddressRange {
  uint64_t start;
  uint64_t length;
};

// The range a mapped dump file records (mmap_ptr, header_size + data_size), when the file is one
// the loader would try to map (tag 28, a non-zero address); false otherwise.
bool RecordedRange(const std::string &path, AddressRange *range);

class AddressReservations {
 public:
  AddressReservations() = default;
  AddressReservations(const AddressReservations &) = delete;
  AddressReservations &operator=(const AddressReservations &) = delete;
  ~AddressReservations();

  // Keeps the pages of `range` out of use. Pages the process already has mapped are in use
  // anyway and are left alone.
  void Reserve(const AddressRange &range);

 private:
  std::vector<AddressRange> held_;
};

// Converts arena dump files into mapped twins, each recorded at the range the converter chose
// while every range converted before by this object, and every range given to Avoid, was kept
// out of use: the twins of one set can then be mapped together, and beside those avoided.
class MappedTwinMaker {
 public:
  // Keeps `range` (one an installed twin records, say) out of the ranges chosen from now on.
  void Avoid(const AddressRange &range) { reserved_.Reserve(range); }

  // Writes the twin of `dump` at `twin`; its range is then reserved until this object goes.
  // False when the converter fails or the file it wrote records no range.
  bool Make(const std::string &dump, const std::string &twin);

 private:
  AddressReservations reserved_;
};

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSTALL_ADDRESSES_H
