/*
 * Whole files move between disk and a string through raw descriptors, and a system call that
 * fails, other than a read or write cut short by a signal, ends in a FileError carrying the path.
 */
#include "rules/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/raii.h"

namespace zelt::rules {
namespace {

// Takes errno by value, since building the strings here could change it.
[[noreturn]] void Fail(const std::string &path, const char *what, int error) {
  throw FileError(path, std::string(what) + ": " + std::strerror(error));
}

}  // namespace

std::string ReadFile(const std::string &path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) Fail(path, "cannot read the file", errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) Fail(path, "cannot read the file", errno);
  // A directory opens for reading, and its read fails with EISDIR: said plainly instead.
  if (S_ISDIR(st.st_mode)) throw FileError(path, "is a directory, not a file");
  std::string bytes;
  // Only a hint: the loop reads to end of file, so a /proc file that reports size 0 still arrives
  // whole.
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(path, "cannot read the file", errno);
    if (got == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(got));
  }
}

// Truncates in place, so a failure part way leaves a partial file.
void WriteFile(const std::string &path, const std::string &bytes) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) Fail(path, "cannot write the file", errno);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t put = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) Fail(path, "cannot write the file", errno);
    // A write may be short: if 4 of 10 bytes go, the next starts at offset 4 with 6 left.
    done += static_cast<size_t>(put);
  }
  // Closed by hand because close can report a delayed write error; Release keeps the destructor
  // from closing it again.
  if (close(fd.Release()) != 0) Fail(path, "cannot write the file", errno);
}

}  // namespace zelt::rules
