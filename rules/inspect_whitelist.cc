#include "rules/inspect_whitelist.h"

#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "rules/inspect_failure.h"
#include "rules/inspect_pattern.h"
#include "rules/whitelist_walk.h"
#include "util/coding.h"
#include "util/compiled_pattern.h"
#include "util/raii.h"
#include "zelt/containers.h"
#include "zelt/whitelist.h"

namespace zelt::rules {
namespace {

constexpr uint64_t kVersionBytes = 4;

std::string ReadAll(FILE *f) {
  std::string bytes;
  char buf[4096];
  size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
  return bytes;
}

// The reader's listing without its padding lines ("# rules padding ok [%p]", "# rules bad
// padding warning [%p]"). Those tell whether an identifier array lies at an address that is a
// multiple of 4 in the reader's own buffer: a fact of the process that read the file, which
// changes from run to run with the buffer's address, and not of the file. Version 4 identifiers
// are unaligned by the format, so the "bad padding" line describes a valid file.
std::string WithoutPaddingLines(std::string_view listing) {
  std::string kept;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    const size_t line_end = nl == std::string_view::npos ? listing.size() : nl + 1;
    const std::string_view line = listing.substr(0, line_end);
    listing.remove_prefix(line_end);
    if (line.starts_with("# rules padding ok [") ||
        line.starts_with("# rules bad padding warning [")) {
      continue;
    }
    kept.append(line);
  }
  return kept;
}

// The listing the library's reader writes while it loads path into a scratch map, without the
// lines that depend on where the reader's buffer lies.
std::string LibraryListing(const std::string &path) {
  UniqueFile out(std::tmpfile());
  if (!out) throw InspectFailure("listing", "no temporary file for the listing");
  typed_map map;
  typed_map_init(&map);
  zelt_read_whitelist_from_file2(&map, path.c_str(), fileno(out.get()));
  zelt_free_rules_whitelist(&map);
  zelt_free_wl_buffer();
  std::rewind(out.get());
  return WithoutPaddingLines(ReadAll(out.get()));
}

// The keys are the ones RenderText reads from an error, so a change here must be made there too.
Json Failure(const std::string &check, const std::string &reason, uint64_t offset) {
  Json j = Json::object();
  j["check"] = check;
  j["offset"] = offset;
  j["reason"] = reason;
  return j;
}

}  // namespace

Json ParseWhitelistListing(std::string_view listing) {
  Json entries = Json::array();
  Json *current = nullptr;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    const std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    if (line.size() >= 2 && line.front() == '"') {
      const bool empty = line.ends_with("\": []");
      if (!empty && !line.ends_with("\":")) continue;
      Json entry = Json::object();
      // The opening quote and the tail are cut: "ab": [] has 8 characters and keeps 8 - 6 = 2,
      // while "ab": has 5 and keeps 5 - 3 = 2.
      entry["name"] = std::string(line.substr(1, line.size() - (empty ? 6 : 3)));
      entry["ids"] = Json::array();
      entries.push_back(entry);
      // push_back can move the array's elements, so the pointer is taken anew after each one.
      current = &entries.back();
    } else if (line.starts_with("- ") && current != nullptr) {
      (*current)["ids"].push_back(std::strtoull(std::string(line.substr(2)).c_str(), nullptr, 10));
    }
  }
  return entries;
}

Json InspectWhitelist(const std::string &path) {
  UniqueFile f(std::fopen(path.c_str(), "rbe"));
  if (!f) throw InspectFailure("open", "the file cannot be opened");
  const std::string bytes = ReadAll(f.get());
  if (bytes.size() < kVersionBytes) throw InspectFailure("api_version", "no api version", 0);
  const uint32_t version = DecodeFixed32(bytes.data());
  const std::string listing = LibraryListing(path);

  Json j = Json::object();
  j["kind"] = "whitelist";
  j["api_version"] = version;
  j["size"] = bytes.size();
  j["entries"] = ParseWhitelistListing(listing);
  j["listing"] = listing;
  if (const std::optional<WhitelistStop> stop = WhitelistWalkStop(bytes)) {
    j["error"] = Failure(stop->check, stop->why, stop->offset);
  }
  return j;
}

Json InspectExclusionList(const std::string &path) {
  UniqueFile f(std::fopen(path.c_str(), "rbe"));
  if (!f) throw InspectFailure("open", "the file cannot be opened");
  const std::string bytes = ReadAll(f.get());
  // A heap copy, as the library keeps the file: the pattern's header is read in place.
  std::unique_ptr<void, decltype(&std::free)> data(std::malloc(bytes.size() + 1), &std::free);
  // The block is one byte larger than the file, so null means a lack of memory even for an empty
  // file; malloc(0) may return null by itself.
  if (!data) throw InspectFailure("data", "no memory for the file");
  std::memcpy(data.get(), bytes.data(), bytes.size());
  if (!CompiledPatternFits(data.get(), bytes.size())) {
    unsigned long options = 0;
    // PCRE reports a byte-swapped magic number as its own error, which allows a clearer message.
    // It reads the header to do so, hence the size test; a shorter file leaves rc at 0 and gets
    // the general failure.
    const int rc = bytes.size() >= kCompiledPatternHeaderSize
                       ? pcre_fullinfo(static_cast<const pcre *>(data.get()), nullptr,
                                       PCRE_INFO_OPTIONS, &options)
                       : 0;
    if (rc == PCRE_ERROR_BADENDIANNESS) {
      throw InspectFailure("pattern_magic",
                           "the compiled pattern is stored in another byte order than this "
                           "machine's",
                           0);
    }
    throw InspectFailure("pattern",
                         "not a whole compiled pattern: its header, recorded size, name table or "
                         "character tables do not fit the file's " +
                             std::to_string(bytes.size()) + " bytes",
                         0);
  }
  Json j = Json::object();
  j["kind"] = "exclusion_list";
  j["size"] = bytes.size();
  j["pattern"] = PatternInfo(data.get(), nullptr);
  return j;
}

}  // namespace zelt::rules
