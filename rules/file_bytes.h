// Whole files as byte strings. Both throw FileError when they cannot, saying why.
#ifndef ZELT_RULES_FILE_BYTES_H
#define ZELT_RULES_FILE_BYTES_H

#include <stdexcept>
#include <string>

namespace zelt::rules {

// A file that cannot be read or written: what() is "PATH: REASON", the reason with the
// system's word for the fault ("cannot read the file: Permission denied").
class FileError : public std::runtime_error {
 public:
  FileError(const std::string &path, const std::string &reason)
      : std::runtime_error(path + ": " + reason), path_(path), reason_(reason) {}
  const std::string &path() const { return path_; }
  const std::string &reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// The bytes of the regular file (or other readable non-directory) at path.
std::string ReadFile(const std::string &path);
// Replaces the file at path with bytes.
void WriteFile(const std::string &path, const std::string &bytes);

}  // namespace zelt::rules

#endif  // ZELT_RULES_FILE_BYTES_H
