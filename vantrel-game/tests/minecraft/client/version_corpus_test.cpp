// The committed corpus of the version-file fuzz target through its entry, so every seed is
// checked on each test run, also where no fuzzer is built.
#include <gtest/gtest.h>

#include <string>

#include "support/fuzz_corpus.hpp"
#include "version_entry.hpp"

namespace vantrel::fuzz {
namespace {

TEST(VersionFuzzCorpus, EverySeedPassesTheEntry) {
  EXPECT_GE(test::replay_fuzz_corpus("version", version_one_input), 10u);
}

// Inputs the corpus cannot hold cheaply: the deepest nesting.
TEST(VersionFuzzCorpus, DeeplyNestedFilesPassTheEntry) {
  for (const std::string& input : {std::string(100'000, '{'), std::string(100'000, '['),
                                   R"({"id":"x","type":"t","a":)" + std::string(50'000, '[')}) {
    version_one_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace vantrel::fuzz
