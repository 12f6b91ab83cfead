/*
 * Checks that the copied bytes work as PCRE patterns by running them from inside their vectors
 * with pcre_exec. Code casts a vector's bytes to a pattern and Match runs it on a subject, so the
 * vector must outlive the pointer. The cases cover the block's size, compile options, study data
 * and the error for a bad regex.
 */
#include "rules/compiled_pcre.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelt::rules {
namespace {

const pcre *Code(const std::vector<unsigned char> &bytes) {
  return reinterpret_cast<const pcre *>(bytes.data());
}

// Returns 1 on a match, as the patterns matched here have no capture groups, and a negative code
// otherwise. The 30 ints give room for ten pairs, PCRE using the last third as workspace.
int Match(const pcre *code, const pcre_extra *extra, const std::string &subject) {
  int ovector[30];
  return pcre_exec(code, extra, subject.data(), static_cast<int>(subject.size()), 0, 0, ovector,
                   30);
}

TEST(PcreFixtureTest, CopiesTheWholeCompiledBlockAndRunsInPlace) {
  const std::vector<unsigned char> bytes = CompilePcre("b+c");
  size_t size = 0;
  ASSERT_EQ(pcre_fullinfo(Code(bytes), nullptr, PCRE_INFO_SIZE, &size), 0);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(Match(Code(bytes), nullptr, "abbc"), 1);
  EXPECT_EQ(Match(Code(bytes), nullptr, "ac"), PCRE_ERROR_NOMATCH);
}

TEST(PcreFixtureTest, AppliesTheCompileOptions) {
  const std::vector<unsigned char> plain = CompilePcre("abc");
  const std::vector<unsigned char> caseless = CompilePcre("abc", PCRE_CASELESS);
  EXPECT_EQ(Match(Code(plain), nullptr, "ABC"), PCRE_ERROR_NOMATCH);
  EXPECT_EQ(Match(Code(caseless), nullptr, "ABC"), 1);
  // PCRE_INFO_OPTIONS writes an unsigned long, so a narrower variable would be overrun.
  unsigned long options = 0;
  ASSERT_EQ(pcre_fullinfo(Code(caseless), nullptr, PCRE_INFO_OPTIONS, &options), 0);
  EXPECT_NE(options & PCRE_CASELESS, 0u);
}

TEST(PcreFixtureTest, StudyDataIsCopiedAndUsable) {
  // The alternatives begin with x or z, so there is no single first character and studying has a
  // set of starting characters to record.
  const CompiledPcre compiled = CompileAndStudyPcre("x[ab]+y|z");
  ASSERT_TRUE(compiled.study.has_value());
  pcre_extra extra{};
  extra.flags = PCRE_EXTRA_STUDY_DATA;
  extra.study_data = const_cast<unsigned char *>(compiled.study->data());
  size_t size = 0;
  ASSERT_EQ(pcre_fullinfo(Code(compiled.code), &extra, PCRE_INFO_STUDYSIZE, &size), 0);
  EXPECT_EQ(size, compiled.study->size());
  EXPECT_EQ(Match(Code(compiled.code), &extra, "--xaby"), 1);
  EXPECT_EQ(Match(Code(compiled.code), &extra, "--xy"), PCRE_ERROR_NOMATCH);
  // Studying leaves the code bytes equal to those of a plain compile.
  EXPECT_EQ(compiled.code, CompilePcre("x[ab]+y|z"));
}

TEST(PcreFixtureTest, ABadRegexIsRefusedWithPcresMessageAndOffset) {
  try {
    CompilePcre("ab(c");
    FAIL() << "no error";
  } catch (const PcreError &e) {
    EXPECT_FALSE(e.studying);
    // The open parenthesis is missed only at the end of the four-character regex, hence 4.
    EXPECT_EQ(e.offset, 4);
    EXPECT_FALSE(e.reason.empty());
    EXPECT_NE(std::string(e.what()).find("regex \"ab(c\" does not compile at offset 4: " +
                                          e.reason),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(CompileAndStudyPcre("*"), PcreError);
}

}  // namespace
}  // namespace zelt::rules
