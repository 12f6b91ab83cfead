/*
 * Makes a uniquely named directory that lives as long as its owner object, and turns a directory
 * tree into strings that tests can compare.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace zelt::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelt-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string &name) const { return path_ + "/" + name; }

std::map<std::string, std::string> Tree(const std::string &dir) {
  std::map<std::string, std::string> tree;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    // Tested before is_directory, which follows links and would report a link to a directory as
    // "dir".
    if (e.is_symlink()) {
      tree[rel] = "link:" + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      tree[rel] = "dir";
    } else {
      tree[rel] = "file:" + rules::ReadFile(e.path().string());
    }
  }
  return tree;
}

}  // namespace zelt::testing
