// Replays the committed fuzzing corpus through the same entry as the fuzz target, so
// inputs that once found a fault keep being checked.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "descriptor_entry.hpp"
#include "editors_entry.hpp"
#include "plans_entry.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every input of one target's corpus through its entry; the number of inputs.
std::size_t replay(std::string_view target, void (*one_input)(const std::uint8_t*, std::size_t)) {
  std::filesystem::path dir = std::filesystem::path(VANTREL_FUZZ_CORPUS) / target;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = read_file(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    one_input(bytes.data(), bytes.size());
    ++count;
  }
  return count;
}

TEST(FuzzCorpus, DescriptorInputsReplayWithoutFault) {
  EXPECT_GT(replay("descriptor", vantrel::fuzz::descriptor_one_input), 0u);
}

TEST(FuzzCorpus, PlanInputsReplayWithoutFault) { EXPECT_GT(replay("plans", vantrel::fuzz::plans_one_input), 0u); }

TEST(FuzzCorpus, EditorInputsReplayWithoutFault) { EXPECT_GT(replay("editors", vantrel::fuzz::editors_one_input), 0u); }

}  // namespace
