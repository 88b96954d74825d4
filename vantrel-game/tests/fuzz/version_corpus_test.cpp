// Replays the committed corpus of the version-file fuzz target through its entry, so every
// seed is checked on each test run, also where no fuzzer is built.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../../fuzz/version_entry.cpp"

namespace vantrel::fuzz {
namespace {

TEST(VersionFuzzCorpus, EverySeedPassesTheEntry) {
  const std::filesystem::path corpus = std::filesystem::path(VANTREL_SOURCE_ROOT) / "fuzz" / "corpus" / "version";
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 10u);
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(seed.filename().string());
    version_one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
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
