#include "supervisor/device_ws/runtime/session_count.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace vantrel::supervisor::device_ws {
namespace {

// Memory is given back once at least the mark of sessions were open at once and half of the
// most since the last time have ended; a few sessions coming and going never cost a give-back.
TEST(SessionCount, GivesBackOnceHalfOfManySessionsHaveEnded) {
  std::vector<std::size_t> given_back;  // the most open, at each give-back
  const auto count = std::make_shared<SessionCount>(4, [&](std::size_t most) { given_back.push_back(most); });
  {
    auto a = count->open();
    auto b = count->open();
    auto c = count->open();
  }
  EXPECT_TRUE(given_back.empty()) << "three sessions are below the mark";

  std::vector<std::optional<SessionCount::Place>> places(10);
  for (auto& place : places) place.emplace(count->open());
  EXPECT_EQ(count->open_now(), 10u);
  for (std::size_t i = 0; i < 4; ++i) places[i].reset();
  EXPECT_TRUE(given_back.empty());
  places[4].reset();  // five of ten left
  EXPECT_EQ(given_back, std::vector<std::size_t>{10});
  // Counted again from what is open now: five; at two of them left, below the mark, no more.
  places[5].reset();
  places[6].reset();
  places[7].reset();
  places[8].reset();
  places[9].reset();
  EXPECT_EQ(given_back, (std::vector<std::size_t>{10, 5}));
  EXPECT_EQ(count->open_now(), 0u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
