// Regular expressions compiled the way the databases store them: pcre_compile's block copied
// out byte for byte (PCRE_INFO_SIZE bytes) and, when studied, the bytes of pcre_study's data
// (PCRE_INFO_STUDYSIZE). The copies hold no address and can be used in place wherever they are
// put: cast the code bytes to pcre * (and point a pcre_extra's study_data at the study bytes).
//
// A regex that does not compile, or cannot be studied, throws PcreError.
#ifndef ZELT_RULES_COMPILED_PCRE_H
#define ZELT_RULES_COMPILED_PCRE_H

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelt::rules {

// What PCRE refused. what() names the regex, the step, PCRE's message and, for pcre_compile,
// the offset at which it stopped; the parts are kept for writers that word their own message.
class PcreError : public std::runtime_error {
 public:
  PcreError(const std::string &regex, bool studying, const std::string &reason, int offset);

  bool studying;       // pcre_study failed (the regex compiled)
  std::string reason;  // PCRE's message
  int offset;          // where pcre_compile stopped; 0 for a study failure
};

struct CompiledPcre {
  std::vector<unsigned char> code;
  // pcre_study's data; absent when the study data flag is not set.
  std::optional<std::vector<unsigned char>> study;
};

// The compiled pattern of regex under the compile options. `tables` are pcre_compile's
// character tables (NULL: the built-in ones, which leaves the pattern without an address).
std::vector<unsigned char> CompilePcre(const std::string &regex, int options = 0,
                                       const unsigned char *tables = nullptr);

// The compiled pattern and the data of pcre_study(PCRE_STUDY_EXTRA_NEEDED).
CompiledPcre CompileAndStudyPcre(const std::string &regex, int options = 0);

}  // namespace zelt::rules

#endif  // ZELT_RULES_COMPILED_PCRE_H
