// Replays the committed corpus of the modpack fuzz target through its entry, so every seed
// is checked on each test run, also where no fuzzer is built.
#include <gtest/gtest.h>

#include "modpack_entry.hpp"
#include "support/fuzz_corpus.hpp"

namespace vantrel::fuzz {
namespace {

TEST(ModpackFuzzCorpus, EverySeedPassesTheEntry) {
  EXPECT_GE(test::replay_fuzz_corpus("modpack", modpack_one_input), 9u);
}

}  // namespace
}  // namespace vantrel::fuzz
