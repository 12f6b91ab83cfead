// The debug log: one append of one formatted piece per call, to "<prefix>.<pid>".
//
// Work: an fopen, one fprintf and an fclose per call; the file name (4096 bytes) and the message
// (16000 bytes) are formatted on the stack. No state is kept between calls.

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "util/raii.h"
#include "zelt/debuglog.h"

namespace zelt {
namespace {

constexpr size_t kLogNameSize = 4096;
constexpr size_t kLogMessageSize = 16000;

// Writes the formatted message with the decoration of mode.
void WriteDecorated(FILE *file, int mode, const char *message) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  const long long seconds = now.tv_sec;
  const long long milliseconds = now.tv_usec / 1000;
  switch (mode) {
    case ZELT_LOG_PLAIN:
      std::fputs(message, file);
      break;
    case ZELT_LOG_STAMPED:
      std::fprintf(file, "[%lld.%lld] %s\n", seconds, milliseconds, message);
      break;
    case ZELT_LOG_STAMP_OPEN:
      std::fprintf(file, "[%lld.%lld] %s", seconds, milliseconds, message);
      break;
    default:
      std::fprintf(file, "%s\n", message);
      break;
  }
}

}  // namespace
}  // namespace zelt

extern "C" int zelt_write_debug_log(const char *path_prefix, int mode, const char *format, ...) {
  if (path_prefix == nullptr || format == nullptr) return 0;
  char name[zelt::kLogNameSize];
  std::snprintf(name, sizeof name, "%s.%d", path_prefix, static_cast<int>(getpid()));
  zelt::UniqueFile file(std::fopen(name, "a"));
  if (file == nullptr) return 0;
  char message[zelt::kLogMessageSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  zelt::WriteDecorated(file.get(), mode, message);
  return 0;
}
