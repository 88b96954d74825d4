// Replays the committed fuzzing corpus through the same entry as the fuzz target, so
// inputs that once found a fault keep being checked.
#include <gtest/gtest.h>

#include "descriptor_entry.hpp"
#include "editors_entry.hpp"
#include "plans_entry.hpp"
#include "support/fuzz_corpus.hpp"

namespace {

using vantrel::test::replay_fuzz_corpus;

TEST(FuzzCorpus, DescriptorInputsReplayWithoutFault) {
  EXPECT_GT(replay_fuzz_corpus("descriptor", vantrel::fuzz::descriptor_one_input), 0u);
}

TEST(FuzzCorpus, PlanInputsReplayWithoutFault) {
  EXPECT_GT(replay_fuzz_corpus("plans", vantrel::fuzz::plans_one_input), 0u);
}

TEST(FuzzCorpus, EditorInputsReplayWithoutFault) {
  EXPECT_GT(replay_fuzz_corpus("editors", vantrel::fuzz::editors_one_input), 0u);
}

}  // namespace
