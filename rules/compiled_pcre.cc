/*
 * Compiles a regex with PCRE and hands back plain byte copies of the compiled block and, if asked,
 * of the study data. Compile keeps PCRE's block in a unique_ptr while CodeBytes asks for its size
 * and copies it, so the PCRE memory is freed on return and on throw alike. A refusal at either
 * step leaves as a PcreError worded by Describe.
 */
#include "rules/compiled_pcre.h"

#include <pcre.h>

#include <memory>

namespace zelt::rules {
namespace {

struct PcreFree {
  void operator()(pcre *code) const { pcre_free(code); }
};
struct StudyFree {
  void operator()(pcre_extra *extra) const { pcre_free_study(extra); }
};
using CodePtr = std::unique_ptr<pcre, PcreFree>;
using StudyPtr = std::unique_ptr<pcre_extra, StudyFree>;

std::string Describe(const std::string &regex, bool studying, const std::string &reason,
                     int offset) {
  if (studying) return "regex \"" + regex + "\" cannot be studied: " + reason;
  return "regex \"" + regex + "\" does not compile at offset " + std::to_string(offset) + ": " +
         reason;
}

CodePtr Compile(const std::string &regex, int options, const unsigned char *tables) {
  const char *error = nullptr;
  int offset = 0;
  CodePtr code(pcre_compile(regex.c_str(), options, &error, &offset, tables));
  // PCRE leaves code null on failure; the "?" stands in for a missing message because a
  // std::string cannot be built from a null pointer.
  if (!code) throw PcreError(regex, false, error != nullptr ? error : "?", offset);
  return code;
}

std::vector<unsigned char> CopyOut(const void *bytes, size_t size) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  return std::vector<unsigned char>(p, p + size);
}

std::vector<unsigned char> CodeBytes(const pcre *code) {
  size_t size = 0;
  pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size);
  return CopyOut(code, size);
}

}  // namespace

// Inside the parentheses each name means the parameter, not the member, so Describe can run before
// the members exist.
PcreError::PcreError(const std::string &regex, bool studying, const std::string &reason,
                     int offset)
    : std::runtime_error(Describe(regex, studying, reason, offset)),
      studying(studying),
      reason(reason),
      offset(offset) {}

std::vector<unsigned char> CompilePcre(const std::string &regex, int options,
                                       const unsigned char *tables) {
  // The temporary CodePtr lives to the end of this expression, so the bytes are copied before the
  // block is freed.
  return CodeBytes(Compile(regex, options, tables).get());
}

CompiledPcre CompileAndStudyPcre(const std::string &regex, int options) {
  const CodePtr code = Compile(regex, options, nullptr);
  CompiledPcre out;
  out.code = CodeBytes(code.get());
  const char *error = nullptr;
  // With PCRE_STUDY_EXTRA_NEEDED a block comes back even when studying finds nothing useful, so
  // null here means an error.
  const StudyPtr extra(pcre_study(code.get(), PCRE_STUDY_EXTRA_NEEDED, &error));
  if (!extra) throw PcreError(regex, true, error != nullptr ? error : "?", 0);
  if ((extra->flags & PCRE_EXTRA_STUDY_DATA) != 0) {
    size_t size = 0;
    pcre_fullinfo(code.get(), extra.get(), PCRE_INFO_STUDYSIZE, &size);
    out.study = CopyOut(extra->study_data, size);
  }
  return out;
}

}  // namespace zelt::rules
