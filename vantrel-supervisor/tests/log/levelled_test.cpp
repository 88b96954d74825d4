#include "supervisor/log/levelled.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor/device_ws/log.hpp"

namespace vantrel::supervisor {
namespace {

struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace vantrel::supervisor

template <>
struct fmt::formatter<vantrel::supervisor::Counted> : fmt::formatter<std::string_view> {
  auto format(const vantrel::supervisor::Counted& counted, format_context& context) const {
    ++*counted.formatted;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace vantrel::supervisor {
namespace {

TEST(LevelledLog, RecordsAboveTheMaximumAreDroppedUnformattedAndTheRestReachTheReceiver) {
  std::vector<std::string> received;
  set_log_receiver([&](LogLevel level, std::string_view target, std::string_view text) {
    received.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " + std::string(text));
  });
  int formatted = 0;
  // At the start the facility admits nothing, as in the program.
  device_ws::device_ws_log_warn("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  set_max_log_level(LogLevel::info);
  device_ws::device_ws_log_debug("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  device_ws::device_ws_log_info("accept failed: {}", "x");
  device_ws::device_ws_log_warn("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  set_max_log_level(LogLevel::off);
  set_log_receiver({});
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "3 vantrel_dazivaz_ffi::device_ws::log [DeviceWs] accept failed: x");
  EXPECT_EQ(received[1], "2 vantrel_dazivaz_ffi::device_ws::log [DeviceWs] counted");
}

}  // namespace
}  // namespace vantrel::supervisor
