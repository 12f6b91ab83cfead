// The inspect subcommand: argument handling, the files of a directory, and the two output
// forms.
#include "rules/inspect_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "database/installed_layout.h"
#include "rules/inspect_combined.h"
#include "rules/inspect_failure.h"
#include "rules/inspect_kind.h"
#include "rules/inspect_legacy.h"
#include "rules/inspect_text.h"
#include "rules/inspect_whitelist.h"
#include "util/raii.h"

namespace zelt::rules {
namespace {

// Turns one path into one or more JSON documents and prints them. Inspect parses the arguments,
// expands a directory through LayoutFiles and calls InspectFile on each path, which recognises the
// kind from the first bytes and passes the path to the matching reader. A reader's InspectFailure
// becomes an "error" member of that file's document, so one damaged file does not stop the others.
// The text form, the error lines and the exit status are all derived from these same documents,
// while other exceptions end the run in RunInspect.
constexpr char kUsage[] =
    "usage: zelt_rules inspect FILE|DIR [--json]\n"
    "  Prints what an installed rules file holds: a legacy database (.rules, .rulesdump),\n"
    "  per-script rules and their index, a combined database (.rules.v2), a rules whitelist\n"
    "  or the exclusion list. The kind is told by the file's bytes, never by its name. A\n"
    "  directory is read as an installed base: every file of the layout found in it.\n"
    "  --json  one JSON document instead of text\n";

// Fixed files of the layout, relative to the base directory, then the directories whose every
// file belongs to it.
constexpr const char *kLayoutFiles[] = {
    "sigs/PA_RULES_VERSION/.rules.v2",
    ".rules.v2",
    "sigs/PA_RULES_VERSION/.rules",
    "sigs/PA_RULES_VERSION/.rulesdump",
    ".rules",
    ".rulesdump",
    "rules_whitelist",
    "pd-combined-compiled",
    "phpvarnok.compiled.rules/autorules.slist",
    "phpvarnok.compiled.rules/autorules.slistdump",
};
// phpvarnok.compiled.rules also contains two of the fixed files above, so LayoutFiles has to drop
// duplicates.
constexpr const char *kLayoutDirs[] = {"applications", "phpvarnok.compiled.rules"};

// RecogniseKind reads at most the first 32 bytes, the last word at offset 24, so this covers every
// field it looks at.
constexpr size_t kHeadBytes = 64;

// stat follows symbolic links, so a link to a regular file counts, while a missing path simply
// gives false.
bool IsRegularFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json ErrorOf(const InspectFailure &f) {
  Json e = Json::object();
  e["check"] = f.check();
  // The member is present even without an offset, as null, because PrintErrors tests it with
  // is_null.
  e["offset"] = f.offset() ? Json(*f.offset()) : Json(nullptr);
  e["reason"] = f.what();
  return e;
}

Json ReadKind(const std::string &path, FileKind kind) {
  switch (kind) {
    case FileKind::kArenaDump:
      return InspectArenaDump(path);
    case FileKind::kMappedDump:
      return InspectMappedDump(path);
    case FileKind::kCombined:
      return InspectCombined(path);
    case FileKind::kWhitelist:
      return InspectWhitelist(path);
    case FileKind::kCompiledPattern:
      return InspectExclusionList(path);
    case FileKind::kUnknown:
      break;
  }
  // Only kUnknown gets here; InspectFile turns the exception into the document's error.
  throw InspectFailure("kind", "the first bytes match no kind of installed rules file", 0);
}

// The first bytes of the file and its size.
FileKind KindOf(const std::string &path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    throw InspectFailure("open", std::string("the file cannot be opened: ") + std::strerror(errno));
  }
  // Tested before the read so that an empty file gets its own reason; pread would return 0 and be
  // reported as a read failure.
  if (st.st_size == 0) throw InspectFailure("kind", "the file is empty", 0);
  char head[kHeadBytes];
  const ssize_t got = pread(fd.get(), head, sizeof head, 0);
  if (got <= 0) throw InspectFailure("read", "the file cannot be read", 0);
  // Only the bytes actually read are passed on: a 10-byte file gives a 10-byte head, and
  // RecogniseKind takes words beyond its end as 0.
  return RecogniseKind(std::string_view(head, static_cast<size_t>(got)),
                       static_cast<uint64_t>(st.st_size));
}



void PrintErrors(const std::vector<Json> &files, std::ostream &err) {
  for (const Json &f : files) {
    if (!f.contains("error")) continue;
    const Json &e = f["error"];
    err << "zelt_rules: " << f["path"].get<std::string>() << ": " << e["check"].get<std::string>();
    if (!e["offset"].is_null()) err << " at offset " << e["offset"].dump();
    err << ": " << e["reason"].get<std::string>() << "\n";
  }
}

}  // namespace

std::vector<std::string> LayoutFiles(const std::string &dir) {
  std::vector<std::string> found;
  const auto add = [&](const std::string &path) {
    // The search keeps the first position of a path: autorules.slist stays among the fixed files
    // although its directory is listed again below.
    if (IsRegularFile(path) && std::find(found.begin(), found.end(), path) == found.end()) {
      found.push_back(path);
    }
  };
  for (const char *relative : kLayoutFiles) add(dir + "/" + relative);
  for (const char *sub : kLayoutDirs) {
    std::error_code ec;
    std::vector<std::string> names;
    // With the error code given, a directory that is missing or cannot be opened yields an empty
    // range instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator(dir + "/" + sub, ec)) {
      // The generation file is a lock, holding nothing.
      const std::string name = entry.path().filename().string();
      if (name != layout::kScriptRulesGenerationLock) names.push_back(name);
    }
    // Directory order is unspecified, so sorting keeps the output the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) add(dir + "/" + sub + "/" + name);
  }
  return found;
}

Json InspectFile(const std::string &path) {
  Json doc = Json::object();
  doc["path"] = path;
  // Declared outside the try block so that the handler can still name the kind when the reader
  // fails; it stays kUnknown when KindOf itself throws.
  FileKind kind = FileKind::kUnknown;
  try {
    kind = KindOf(path);
    // The merge happens only after the reader has returned, so a refused file leaves no partial
    // content. A combined database may bring its own "error" member this way without any
    // exception.
    doc.update(ReadKind(path, kind));
  } catch (const InspectFailure &f) {
    doc["kind"] = FileKindName(kind);
    doc["error"] = ErrorOf(f);
  }
  return doc;
}

int Inspect(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  bool json = false;
  std::vector<std::string> paths;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      out << kUsage;
      // Help wins as soon as it is met; arguments after it are not examined.
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      err << "zelt_rules: inspect: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.size() != 1) {
    err << kUsage;
    return 2;
  }
  const std::string &path = paths[0];
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    err << "zelt_rules: " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  std::vector<Json> files;
  Json document;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string &file : LayoutFiles(path)) files.push_back(InspectFile(file));
    document = Json::object();
    document["directory"] = path;
    document["files"] = files;
    // An empty directory result is a failure, yet with --json the document with its empty "files"
    // array is still printed.
    if (files.empty()) {
      err << "zelt_rules: " << path << ": no file of the installed layout in it\n";
      if (json) out << document.dump(2) << "\n";
      return 1;
    }
  } else {
    files.push_back(InspectFile(path));
    // A single file is printed as its own document, without the "directory" and "files" wrapper.
    document = files.front();
  }

  if (json) {
    // Stored texts may hold bytes that are not UTF-8; the default error handler would throw on
    // them, this one substitutes a replacement character.
    out << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    for (size_t i = 0; i < files.size(); ++i) {
      if (i > 0) out << "\n";
      out << RenderText(files[i]);
    }
  }
  PrintErrors(files, err);
  // Looks at the documents rather than at exceptions, so an error reported by a reader that
  // returned normally also gives status 1.
  const bool damaged = std::any_of(files.begin(), files.end(),
                                   [](const Json &f) { return f.contains("error"); });
  return damaged ? 1 : 0;
}

int RunInspect(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Catches what InspectFile does not, such as a filesystem or memory error, and reports it with
  // status 1.
  try {
    return Inspect(args, std::cout, std::cerr);
  } catch (const std::exception &e) {
    std::cerr << "zelt_rules: inspect: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zelt::rules
