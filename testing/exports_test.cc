// libzelt.so exports exactly the names of its version script: the documented C entry points
// and global records. An internal C++ function or state struct that leaks into the dynamic
// symbol table, or an entry point that is missing from it, fails here.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// The names of the `global:` list of the version script.
std::set<std::string> ScriptNames(const std::string &path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::set<std::string> names;
  bool in_global = false;
  const std::regex name_line(R"(^\s*([A-Za-z_][A-Za-z0-9_]*)\s*;\s*$)");
  for (std::string line; std::getline(in, line);) {
    if (line.find("global:") != std::string::npos) {
      in_global = true;
      continue;
    }
    if (line.find("local:") != std::string::npos) in_global = false;
    std::smatch m;
    if (in_global && std::regex_match(line, m, name_line)) names.insert(m[1]);
  }
  return names;
}

// Defined dynamic symbols of a shared library, without the version definition itself.
std::set<std::string> DynamicNames(const std::string &library) {
  const std::string command = "nm -D --defined-only '" + library + "'";
  std::set<std::string> names;
  FILE *p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char type = 0;
    char name[900] = {};
    if (std::sscanf(line, "%*s %c %899s", &type, name) != 2) continue;
    if (type == 'A') continue;  // the version node ZELT_1
    std::string n(name);
    const size_t at = n.find('@');
    names.insert(at == std::string::npos ? n : n.substr(0, at));
  }
  EXPECT_EQ(pclose(p), 0) << command;
  return names;
}

TEST(Exports, SharedLibraryExportsExactlyTheVersionScript) {
  const std::set<std::string> listed = ScriptNames(ZELT_SOURCE_DIR "/libzelt.map");
  ASSERT_GT(listed.size(), 100u);
  const std::set<std::string> exported = DynamicNames(ZELT_BUILD_DIR "/libzelt.so");
  for (const std::string &name : exported) {
    EXPECT_TRUE(listed.count(name) == 1) << "exported but not listed: " << name;
  }
  for (const std::string &name : listed) {
    EXPECT_TRUE(exported.count(name) == 1) << "listed but not exported: " << name;
  }
}

TEST(Exports, EveryNameCarriesTheLibraryVersion) {
  FILE *p = popen("nm -D --defined-only --with-symbol-versions '" ZELT_BUILD_DIR
                  "/libzelt.so'", "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  int versioned = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const std::string l(line);
    if (l.find(" A ") != std::string::npos) continue;
    EXPECT_NE(l.find("@@ZELT_1"), std::string::npos) << l;
    ++versioned;
  }
  pclose(p);
  EXPECT_GT(versioned, 100);
}

}  // namespace
