// The committed corpus of the device WebSocket fuzz target, through its entry.
#include <gtest/gtest.h>

#include "device_ws_entry.hpp"
#include "support/fuzz_corpus.hpp"

namespace vantrel::fuzz {
namespace {

TEST(DeviceWsFuzzCorpus, EverySeedPassesTheEntry) {
  EXPECT_GE(test::replay_fuzz_corpus("device_ws", device_ws_one_input), 15u);
}

}  // namespace
}  // namespace vantrel::fuzz
