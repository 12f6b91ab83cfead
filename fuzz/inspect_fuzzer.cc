// Fuzz target: `zelt_rules inspect` of one file of any kind (an arena dump, a mapped dump, a
// combined database, a whitelist, an exclusion list, or bytes of no kind), then both of its
// outputs rendered. Input: the file's bytes. Inspect must read or refuse every input with a
// reason, never read past the file or follow a link the library's checks did not pass.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules/inspect_command.h"
#include "rules/inspect_json.h"
#include "rules/inspect_text.h"

namespace {

// One anonymous file, rewritten per input: the inspection opens it by a path as it opens any
// file, and nothing is left in a directory.
int InputFile() {
  static const int fd = memfd_create("inspect-input", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int fd = InputFile();
  if (ftruncate(fd, 0) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const zelt::rules::Json doc = zelt::rules::InspectFile(path);
  if (doc.contains("error") && doc["error"]["reason"].get<std::string>().empty()) std::abort();
  (void)zelt::rules::RenderText(doc);
  (void)doc.dump(-1, ' ', false, zelt::rules::Json::error_handler_t::replace);
  return 0;
}
