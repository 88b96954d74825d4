// Replays the committed corpus of the protocol fuzz target through its entry, so every
// seed is checked on each test run, also where no fuzzer is built.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../fuzz/protocol_entry.cpp"

namespace vantrel::fuzz {
namespace {

TEST(ProtocolFuzzCorpus, EverySeedPassesTheEntry) {
  const std::filesystem::path corpus = std::filesystem::path(VANTREL_SOURCE_ROOT) / "fuzz" / "corpus" / "protocol";
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 20u);
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(seed.filename().string());
    protocol_one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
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
