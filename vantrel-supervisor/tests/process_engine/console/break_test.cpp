#include "supervisor/process_engine/console/break.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::supervisor {
namespace {

TEST(ConsoleBreakSlot, HoldsTheLastRegisteredBuilder) {
  register_console_break_builder([](std::uint32_t pid) -> std::expected<ChildCommand, std::string> {
    ChildCommand command;
    command.program = "first";
    command.args = {std::to_string(pid)};
    return command;
  });
  register_console_break_builder([](std::uint32_t pid) -> std::expected<ChildCommand, std::string> {
    if (pid == 0) return std::unexpected(std::string("no process"));
    ChildCommand command;
    command.program = "second";
    command.args = {std::to_string(pid)};
    return command;
  });
  auto builder = console_break_builder();
  ASSERT_TRUE(builder.has_value());
  auto command = (*builder)(17);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, "second");
  EXPECT_EQ(command->args, std::vector<std::string>{"17"});
  EXPECT_EQ((*builder)(0).error(), "no process");
}

}  // namespace
}  // namespace vantrel::supervisor
