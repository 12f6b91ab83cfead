/*
 * Moves whole files to and from strings in binary mode, so no newline translation alters the
 * bytes.
 */
#include "rules/file_bytes.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zelt::rules {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  // An empty file sets out's failbit, yet str() still returns an empty string.
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zelt::rules
