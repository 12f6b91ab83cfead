// A private temporary directory for one test, removed with everything in it at scope exit.
#ifndef ZELT_TESTING_TEMP_DIR_H
#define ZELT_TESTING_TEMP_DIR_H

#include <map>
#include <string>

// The files of a TempDir are read and written whole with these.
#include "rules/file_bytes.h"

namespace zelt::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string &name) const;

 private:
  std::string path_;
};

// Everything under dir, not following links: relative path -> "dir", "link:TARGET" or
// "file:CONTENTS". Two trees compare equal when nothing under dir changed.
std::map<std::string, std::string> Tree(const std::string &dir);

}  // namespace zelt::testing

#endif  // ZELT_TESTING_TEMP_DIR_H
