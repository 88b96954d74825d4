#include "core/device_ws/protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::core::device_ws {
namespace {

TEST(DeviceWsProtocol, ErrorMessagesAreCompactWithTheirKeysInByteOrder) {
  EXPECT_EQ(json::write_compact(device_error_json("Authentication timed out")),
            R"({"message":"Authentication timed out","type":"error"})");
  EXPECT_EQ(json::write_compact(device_error_json("a \"quoted\"\nline")),
            R"({"message":"a \"quoted\"\nline","type":"error"})");
}

}  // namespace
}  // namespace vantrel::core::device_ws
