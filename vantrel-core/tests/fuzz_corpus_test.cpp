// Replays the committed fuzzing corpus through the same entry as the fuzz target, so
// inputs that once found a fault keep being checked.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptor_entry.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpus, DescriptorInputsReplayWithoutFault) {
  std::filesystem::path dir = std::filesystem::path(VANTREL_FUZZ_CORPUS) / "descriptor";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = read_file(entry.path());
    vantrel::fuzz::descriptor_one_input(bytes.data(), bytes.size());
    ++count;
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
