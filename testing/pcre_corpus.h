// Real patterns for tests and benchmarks of the code that checks compiled bytecode: together
// they hold every opcode family pcre_compile emits, under the compile options the rules use.
#ifndef ZELT_TESTING_PCRE_CORPUS_H
#define ZELT_TESTING_PCRE_CORPUS_H

#include <span>
#include <string>

namespace zelt::testing {

struct PcreCorpusEntry {
  const char *regex;
  int options;  // compile options
};

std::span<const PcreCorpusEntry> PcreCorpus();

// "/regex/ options 0x..." for messages.
std::string DescribeCorpusEntry(const PcreCorpusEntry &entry);

}  // namespace zelt::testing

#endif  // ZELT_TESTING_PCRE_CORPUS_H
