// Whole files as byte strings. Both throw std::runtime_error naming the path when they cannot.
#ifndef ZELT_RULES_FILE_BYTES_H
#define ZELT_RULES_FILE_BYTES_H

#include <string>

namespace zelt::rules {

std::string ReadFile(const std::string &path);
// Replaces the file at path with bytes.
void WriteFile(const std::string &path, const std::string &bytes);

}  // namespace zelt::rules

#endif  // ZELT_RULES_FILE_BYTES_H
