// Diagnostic lines that explain a failure the command line is about to report, such as
// the reader's own account of a broken file with the line and column of the fault.
// Process entry collects them while a command runs and writes them as stamped lines
// after the failure's sentence, so that the sentence stays the first thing a user reads
// and keeps its exact words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vantrel::game::cli {

// Keeps `line` in the collection in force, from any thread. Without one (a runner embedded
// elsewhere, a test that does not look) the line is dropped.
void note_failure_detail(std::string line);

// The collection in force while it lives; a nested one is in force until it ends, and
// then the outer one again. A long-running command that reads many files keeps only the
// first kMaxFailureDetails lines.
class FailureDetailCollection {
 public:
  static constexpr std::size_t kMaxFailureDetails = 16;

  FailureDetailCollection();
  ~FailureDetailCollection();
  FailureDetailCollection(const FailureDetailCollection&) = delete;
  FailureDetailCollection& operator=(const FailureDetailCollection&) = delete;

  // The lines noted so far, in order; the collection is empty afterwards.
  [[nodiscard]] std::vector<std::string> take();

 private:
  friend void note_failure_detail(std::string line);

  FailureDetailCollection* outer_;
  std::vector<std::string> lines_;
};

}  // namespace vantrel::game::cli
