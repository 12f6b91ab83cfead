// How the inspection of one file fails: the check that refused it, where, and why.
#ifndef ZELT_RULES_INSPECT_FAILURE_H
#define ZELT_RULES_INSPECT_FAILURE_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelt::rules {

// Thrown by the readers of inspect_*.cc for a damaged or unrecognised file. `check` is the
// short name of the failed check (the loader's own where there is one: "tag", "checksum",
// "rule_list"), `offset` the file offset it concerns when the check knows one, and what() the
// sentence a person reads.
class InspectFailure : public std::runtime_error {
 public:
  InspectFailure(std::string check, const std::string &reason,
                 std::optional<uint64_t> offset = std::nullopt)
      : std::runtime_error(reason), check_(std::move(check)), offset_(offset) {}

  const std::string &check() const { return check_; }
  const std::optional<uint64_t> &offset() const { return offset_; }

  // "check at offset N: reason", or "check: reason" without an offset.
  std::string Describe() const {
    std::string s = check_;
    if (offset_) s += " at offset " + std::to_string(*offset_);
    return s + ": " + what();
  }

 private:
  std::string check_;
  std::optional<uint64_t> offset_;
};

}  // namespace zelt::rules

#endif  // ZELT_RULES_INSPECT_FAILURE_H
