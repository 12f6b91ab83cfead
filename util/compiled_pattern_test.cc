#include "util/compiled_pattern.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rules/compiled_pcre.h"

namespace zelt {
namespace {

using rules::CompilePcre;

void Put16(std::vector<unsigned char> &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<unsigned char> &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<unsigned char> &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

TEST(CompiledPatternFitsTest, RefusesEveryDamagedHeaderField) {
  const std::vector<unsigned char> good = CompilePcre("(?<first>a)(?<second>bb)[0-9]+");
  ASSERT_TRUE(CompiledPatternFits(good.data(), good.size()));
  struct Case {
    const char *what;
    std::function<void(std::vector<unsigned char> &)> damage;
    uint64_t available_less;  // bytes taken off the readable room
  };
  const Case cases[] = {
      {"one byte short of the recorded size", [](auto &) {}, 1},
      {"magic", [](auto &b) { Put32(b, 0, 0x12345678); }, 0},
      {"recorded size below the header", [](auto &b) { Put32(b, 4, 63); }, 0},
      {"recorded size past the room", [](auto &b) { Put32(b, 4, 100000); }, 0},
      {"character tables at an address", [](auto &b) { Put64(b, 48, 0x1000); }, 0},
      {"name table elsewhere", [](auto &b) { Put16(b, 34, 80); }, 0},
      {"names past the pattern", [](auto &b) { Put16(b, 38, 1000); }, 0},
      {"name entries too large", [](auto &b) { Put16(b, 36, 0xFFFF); }, 0},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(CompiledPatternFits(bytes.data(), bytes.size() - c.available_less)) << c.what;
  }
  EXPECT_FALSE(CompiledPatternFits(nullptr, 1000));
  EXPECT_FALSE(CompiledPatternFits(good.data(), kCompiledPatternHeaderSize - 1));
}

// A pattern that needs deeper recursion, or more match steps, than the limits allow gives no
// match, where an unlimited match would find one; the limits of a given extra apply when lower.
TEST(LimitedPatternMatchesTest, MatchesRunUnderTheLimits) {
  const std::vector<unsigned char> deep = CompilePcre("(?:a|b)*c");
  const std::string subject = std::string(2 * kPatternRecursionLimit, 'a') + "c";
  const auto *code = deep.data();
  int ovector[30];
  ASSERT_GT(pcre_exec(reinterpret_cast<const pcre *>(code), nullptr, subject.data(),
                      static_cast<int>(subject.size()), 0, 0, ovector, 30),
            0);
  EXPECT_FALSE(LimitedPatternMatches(code, nullptr, subject.data(),
                                     static_cast<int>(subject.size()), 0));
  const std::string shallow = std::string(100, 'a') + "c";
  EXPECT_TRUE(LimitedPatternMatches(code, nullptr, shallow.data(),
                                    static_cast<int>(shallow.size()), 0));

  pcre_extra own = {};
  own.flags = PCRE_EXTRA_MATCH_LIMIT;
  own.match_limit = 5;
  EXPECT_FALSE(LimitedPatternMatches(code, &own, shallow.data(),
                                     static_cast<int>(shallow.size()), 0));
  EXPECT_EQ(own.match_limit, 5u);  // the caller's block is not changed
  own.match_limit = 100 * kPatternMatchLimit;  // a higher limit of its own is capped
  const std::vector<unsigned char> slow = CompilePcre("(a+)+$");
  const std::string blowup = std::string(40, 'a') + "b";
  EXPECT_FALSE(LimitedPatternMatches(slow.data(), &own, blowup.data(),
                                     static_cast<int>(blowup.size()), 0));
}

// Fills a stretch of the stack below the caller's frame with `value`, where the next call's
// locals will lie.
[[gnu::noinline]] void PoisonStack(int value) {
  volatile int area[4096];
  for (int i = 0; i < 4096; ++i) area[i] = value;
}

[[gnu::noinline]] bool MatchAfterPoison(const std::vector<unsigned char> &code, int value,
                                        const std::string &subject) {
  PoisonStack(value);
  return LimitedPatternMatches(code.data(), nullptr, subject.data(),
                               static_cast<int>(subject.size()), 0);
}

// pcre_exec sets only the output-vector slots of the groups the header counts. A damaged (*ACCEPT)
// that closes a group above them copies that group's start from a slot nobody set, and a back
// reference then compares from there: the result (or an out-of-bounds read) would follow what an
// earlier call left on the stack. The vector is set before each call, so it cannot.
TEST(LimitedPatternMatchesTest, ResultDoesNotFollowWhatTheStackHeld) {
  std::vector<unsigned char> code = CompilePcre("(?=(a(*ACCEPT)))\\1");
  // CLOSE 1 and REF 1 become CLOSE 7 and REF 7 (the header still counts one group).
  const size_t at = kCompiledPatternHeaderSize;
  ASSERT_EQ(code[at + 13], 160);  // CLOSE
  ASSERT_EQ(code[at + 23], 113);  // REF
  code[at + 15] = 7;
  code[at + 25] = 7;
  const std::string subject = "aa";
  const bool after_zeros = MatchAfterPoison(code, 0, subject);
  for (int value : {1, 2, -5, 1000}) {
    EXPECT_EQ(MatchAfterPoison(code, value, subject), after_zeros) << value;
  }
}

}  // namespace
}  // namespace zelt
