// Small tests on the parameters of the hooked call that both rule engines share: the exclusion
// pattern, the mail heuristic, a rule's parameter condition and the host part of a URL.
//
// The parameters are slots 0 to count - 1 of the parameter store, each NUL-terminated with a
// recorded length. Work: at most one path resolution and one pcre_exec per parameter, in fixed
// stack buffers; nothing is allocated.

#include <pcre.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/engine_internal.h"
#include "request/settings_internal.h"
#include "util/compiled_pattern.h"
#include "zelt/database.h"
#include "zelt/engine.h"
#include "zelt/params.h"
#include "zelt/paths.h"

namespace zelt {
namespace {

// ---- private helpers ------------------------------------------------------------------------

// Buffer of the address parameter of stream_socket_client: at most 255 bytes and a NUL.
constexpr size_t kAddressBufferSize = 256;
// Destination of zelt_extract_domain_name: at most 255 characters and a NUL.
constexpr size_t kDomainBufferSize = 256;

// Parameter i when it exists and is not empty, else NULL.
const char *NonEmptyParam(int i) {
  int length = 0;
  const char *value = Param(i, &length);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// A port as the socket functions read it: strtol base 10 (leading white space and a sign
// allowed, reading stops at the first non-digit, no digits give 0), taken as a 32-bit int.
bool IsMailPort(const char *text) {
  const int port = static_cast<int>(std::strtol(text, nullptr, 10));
  return port == 25 || port == 587 || port == 465;
}

bool PortParamIsMailPort(int i) {
  const char *value = NonEmptyParam(i);
  return value != nullptr && IsMailPort(value);
}

// stream_socket_client's address "host:port": the port is read after the FIRST ':', so a
// "scheme://host:port" address yields the text "//host:port", which reads as 0.
bool AddressParamIsMailPort() {
  const char *value = NonEmptyParam(0);
  if (value == nullptr) return false;
  char address[kAddressBufferSize] = {};
  std::strncpy(address, value, kAddressBufferSize - 1);
  const char *colon = std::strchr(address, ':');
  return colon != nullptr && IsMailPort(colon + 1);
}

// The exclusion file is executed in place: it was checked when it was loaded
// (CompiledPatternFits), and the match runs under the limits of a pattern read from a file.
bool ExclusionMatches(const void *pattern, const char *path) {
  return LimitedPatternMatches(pattern, nullptr, path, static_cast<int>(std::strlen(path)),
                               kUnanchoredMatch);
}

}  // namespace
}  // namespace zelt

// ---- API ------------------------------------------------------------------------------------

extern "C" int zelt_check_exclude_list(void) {
  const zelt::SettingsState &settings = zelt::Settings();
  const unsigned char *pattern = settings.exclude_list_data;
  if (settings.exclude_list_opt == 0 || pattern == nullptr) return 0;
  if (!settings.exclude_list_fits) return 0;
  const int count = zelt_get_params_new_numb();
  if (count <= 0) return 0;

  char base[zelt::kPathBufferSize];
  zelt::ScriptBaseDirectory(base);
  for (int i = 0; i < count; ++i) {
    int length = 0;
    const char *value = zelt::Param(i, &length);
    if (value == nullptr) break;
    if (length <= 0) continue;
    char resolved_buffer[zelt::kPathBufferSize];
    const char *path = zelt::ResolvedOrGiven(value, base, resolved_buffer);
    if (zelt::ExclusionMatches(pattern, path)) return 1;
  }
  return 0;
}

extern "C" int zelt_check_mail_heuristic(const char *function_name) {
  if (function_name == nullptr) return 0;
  const std::string_view name(function_name);
  if (name == "mail") return 1;
  if (name == "fsockopen" || name == "pfsockopen") return zelt::PortParamIsMailPort(1) ? 1 : 0;
  if (name == "stream_socket_client") return zelt::AddressParamIsMailPort() ? 1 : 0;
  if (name == "socket_connect") return zelt::PortParamIsMailPort(2) ? 1 : 0;
  return 0;
}

extern "C" int zelt_precheck_param_fop(const match_slot *condition, int index) {
  if (condition == nullptr) return 1;
  const uint32_t kind = condition->match_kind;
  if (kind != MATCH_KIND_PREFIX && kind != MATCH_KIND_PATTERN) return 1;
  int length = 0;
  const char *value = zelt::Param(index, &length);
  if (value == nullptr) return 0;
  return zelt::MatchSlotHolds(*condition, value, length) ? 1 : 0;
}

extern "C" void zelt_extract_domain_name(const char *source, char *destination) {
  constexpr size_t kMaxHost = zelt::kDomainBufferSize - 1;
  if (destination == nullptr) return;
  if (source == nullptr) source = "";
  // Short texts (the empty one included) are copied as strncpy copies them: NUL-filled up to
  // 255 bytes.
  if (strnlen(source, 4) <= 3) {
    std::strncpy(destination, source, kMaxHost);
    return;
  }
  const char *scheme_end = std::strstr(source, "://");
  const char *rest = scheme_end != nullptr ? scheme_end + 3 : source;
  if (strnlen(rest, 4) <= 3) {
    std::strncpy(destination, rest, kMaxHost);
    return;
  }
  if (std::strncmp(rest, "www.", 4) == 0) rest += 4;
  const size_t host = std::strcspn(rest, ":/");
  const size_t copy = host < kMaxHost ? host : kMaxHost;
  std::memcpy(destination, rest, copy);
  destination[copy] = '\0';
}
