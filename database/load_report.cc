// The text of zelt_last_load_error, in static storage: a load reports at most a few parts
// (the combined candidate, the mapped form, the arena dump, the outcome), each naming a file
// below the base directory and one refusal sentence, well within the buffer.

#include "database/load_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zelt/call.h"

namespace zelt {
namespace {

constexpr size_t kReportSize = 2048;

struct LoadReportState {
  char text[kReportSize];
  size_t length;  // bytes of text in use, below kReportSize
};

constinit LoadReportState load_report = {{}, 0};

}  // namespace

void ClearLoadReport() {
  load_report.text[0] = '\0';
  load_report.length = 0;
}

void AddLoadReport(const char *format, ...) {
  LoadReportState &r = load_report;
  if (r.length > 0 && r.length + 2 < kReportSize) {
    std::memcpy(r.text + r.length, "; ", 3);
    r.length += 2;
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(r.text + r.length, kReportSize - r.length, format, args);
  va_end(args);
  if (n > 0) r.length += static_cast<size_t>(n);
  if (r.length >= kReportSize) r.length = kReportSize - 1;
}

bool LoadReported() { return load_report.length > 0; }

}  // namespace zelt

extern "C" const char *zelt_last_load_error(void) {
  return zelt::LoadReported() ? zelt::load_report.text : nullptr;
}
