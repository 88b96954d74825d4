// A generated application log with private data planted in some of its lines, for the
// redaction tests and benchmark. Every line comes out of redaction as exactly one line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantrel::test {

struct CorpusLine {
  std::string text;                  // may span several lines (a key block)
  std::vector<std::string> secrets;  // empty: nothing may change in the line
};

struct RedactionCorpus {
  std::vector<CorpusLine> lines;
  std::string text;  // the lines joined with line feeds, ending in one
};

// At least `bytes` long; the same seed gives the same corpus.
[[nodiscard]] RedactionCorpus make_redaction_corpus(std::size_t bytes, unsigned seed = 7);

}  // namespace vantrel::test
