// The source reader's document builder: the document it builds, the places of its refusals, and
// work that grows with the text as the text does.
#include "rules/json_reader.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rules/rule_source.h"

namespace zelt::rules::json {
namespace {

TEST(JsonReaderTest, BuildsTheDocumentInTheOrderOfTheText) {
  const Json doc = Parse(R"({"z": [1, -2, 2.5, "s", null, true, {"b": {}, "a": []}], "a": {}})",
                         "not a JSON document");
  EXPECT_EQ(doc.dump(), R"({"z":[1,-2,2.5,"s",null,true,{"b":{},"a":[]}],"a":{}})");
  EXPECT_EQ(Parse("7", "x"), Json(7));
}

TEST(JsonReaderTest, RefusesANameGivenTwiceAndBadTextWithTheirPlace) {
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {R"({"a": [0, {"b": 1, "c": 2, "b": 3}]})",
       "/a/1/b: member \"b\" given twice in one object"},
      {R"({"a": 1, "x": {"a": 1}, "a": 2})", "/a: member \"a\" given twice in one object"},
      {R"({"a": 1,})", "what: parse error at line 1, column 9: syntax error while parsing object key"},
      {R"({"a": 1} x)", "what: parse error at line 1, column 10: syntax error while parsing value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Parse(c.text, "what");
      ADD_FAILURE() << "accepted";
    } catch (const SourceError &e) {
      EXPECT_EQ(std::string(e.what()).find(c.message), 0u) << e.what();
    }
  }
}

// Instructions this process runs in user space, from the processor's counter; nullopt where
// the kernel gives no counter.
std::optional<uint64_t> InstructionsOf(const std::function<void()> &work) {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  if (fd < 0) return std::nullopt;
  ioctl(fd, PERF_EVENT_IOC_RESET, 0);
  ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  work();
  ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  uint64_t count = 0;
  const bool read_ok = read(fd, &count, sizeof count) == sizeof count;
  close(fd);
  if (!read_ok) return std::nullopt;
  return count;
}

std::string FunctionDictionary(int keys) {
  std::string text = R"({"format": 1, "func_dict": {)";
  for (int i = 0; i < keys; ++i) {
    text += (i == 0 ? "\"f" : ", \"f") + std::to_string(i) + R"(": {"call_code": "e"})";
  }
  return text + "}}";
}

// Reading and checking a source of eight times the function dictionary keys takes about eight
// times the work (counted in instructions, not time); a step that looks each key up along the
// keys before it, or walks them all again per key, would take about 64 times.
TEST(JsonReaderTest, ASourceIsReadAndCheckedInWorkLinearInItsKeys) {
  const auto work = [](int keys) {
    const std::string text = FunctionDictionary(keys);
    return InstructionsOf([&] {
      const RuleSource source = ParseRuleSource(text);
      const CompiledSource compiled = CompileRuleSource(source);
      EXPECT_EQ(source.legacy.database.func_dict.size(), static_cast<size_t>(keys));
    });
  };
  const std::optional<uint64_t> small = work(2000);
  const std::optional<uint64_t> large = work(16000);
  if (!small || !large) GTEST_SKIP() << "no instruction counter in this process";
  const double ratio = static_cast<double>(*large) / static_cast<double>(*small);
  EXPECT_LT(ratio, 20.0) << *small << " instructions for 2000 keys, " << *large << " for 16000";
}

}  // namespace
}  // namespace zelt::rules::json
