#include "support/fuzz_corpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantrel::test {

std::size_t replay_fuzz_corpus(std::string_view target, void (*one_input)(const std::uint8_t*, std::size_t)) {
  const std::filesystem::path corpus = std::filesystem::path(::vantrel::test_paths::fuzz_corpus()) / target;
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(seed.filename().string());
    one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  return seeds.size();
}

}  // namespace vantrel::test
