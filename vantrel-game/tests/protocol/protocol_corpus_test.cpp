// Replays the committed corpus of the protocol fuzz target through its entry, so every
// seed is checked on each test run, also where no fuzzer is built.
#include <string>

#include <gtest/gtest.h>

#include "game/protocol/request_line.hpp"
#include "protocol_entry.hpp"
#include "support/fuzz_corpus.hpp"

namespace vantrel::fuzz {
namespace {

TEST(ProtocolFuzzCorpus, EverySeedPassesTheEntry) {
  EXPECT_GE(test::replay_fuzz_corpus("protocol", protocol_one_input), 20u);
}

// Inputs the corpus cannot hold cheaply: the longest lines and the deepest nesting.
TEST(ProtocolFuzzCorpus, OverLongAndDeeplyNestedLinesPassTheEntry) {
  for (const std::string& input : {
           std::string(game::protocol::kMaxRequestLineBytes + 1, '['),
           std::string(game::protocol::kMaxRequestLineBytes, '['),
           std::string(100'000, '{'),
           std::string(128, '[') + std::string(128, ']'),
           std::string(129, '[') + std::string(129, ']'),
       }) {
    protocol_one_input(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
}  // namespace vantrel::fuzz
