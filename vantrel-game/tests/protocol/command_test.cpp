#include "game/protocol/command.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::game::protocol {
namespace {

core::json::Value value_of(std::string_view text) { return *core::json::parse_value(text); }

TEST(CommandObject, TheHostReadsObjectsOnly) {
  auto stop = read_command_object(value_of(R"({"serverId":"s","cmd":"stop"})"));
  ASSERT_TRUE(stop.has_value()) << stop.error().text();
  EXPECT_EQ(*stop, Command(command::Stop{"s"}));

  auto status = read_command_object(value_of(R"({"cmd":"extension-status","extension":"hytale","reqId":"r"})"));
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(*status, Command(command::ExtensionStatus{"hytale", "", "r"}));

  EXPECT_FALSE(read_command_object(value_of(R"(["stop","s"])")).has_value());
  EXPECT_FALSE(read_command_object(value_of(R"({"cmd":"extension-forget","reqId":"r"})")).has_value());
  EXPECT_FALSE(read_command_object(value_of(R"("stop")")).has_value());
}

TEST(CommandObject, TagsAreTheWireNames) {
  EXPECT_EQ(command_tag(command::StartMinecraft{}), "start-minecraft");
  EXPECT_EQ(command_tag(command::Shutdown{}), "shutdown");
  EXPECT_EQ(command_tag(command::Unknown{"Reboot"}), "Reboot");
}

TEST(CommandObject, WritesTheTagFirstThenDeclaredOrder) {
  core::json::Node node;
  command::write_value(node, Command(command::Console{"s", "list", "r"}));
  EXPECT_EQ(core::json::write_compact(node), R"({"cmd":"console","serverId":"s","command":"list","reqId":"r"})");
  node = {};
  command::write_value(node, Command(command::Status{}));
  EXPECT_EQ(core::json::write_compact(node), R"({"cmd":"status"})");
  node = {};
  command::write_value(node, Command(command::Unknown{"later"}));
  EXPECT_EQ(core::json::write_compact(node), R"({"cmd":"later"})");
}

}  // namespace
}  // namespace vantrel::game::protocol
