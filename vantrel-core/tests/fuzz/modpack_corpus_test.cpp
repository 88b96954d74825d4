// Replays the committed corpus of the modpack fuzz target through its entry, so every seed
// is checked on each test run, also where no fuzzer is built.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../fuzz/modpack_entry.cpp"

namespace vantrel::fuzz {
namespace {

TEST(ModpackFuzzCorpus, EverySeedPassesTheEntry) {
  const std::filesystem::path corpus = std::filesystem::path(VANTREL_FUZZ_CORPUS) / "modpack";
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_GE(seeds.size(), 9u);
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(seed.filename().string());
    modpack_one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace vantrel::fuzz
