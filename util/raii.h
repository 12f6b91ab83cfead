// Scope guards for descriptors and FILE streams: every early return closes what was opened.
#ifndef ZELT_UTIL_RAII_H
#define ZELT_UTIL_RAII_H

#include <unistd.h>

#include <cstdio>
#include <memory>

namespace zelt {

// Owns a file descriptor (-1 = none) and closes it at scope exit.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Gives the descriptor up without closing it (to a FILE stream that now owns it).
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
// Owns a FILE stream (NULL = none) and closes it at scope exit.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace zelt

#endif  // ZELT_UTIL_RAII_H
