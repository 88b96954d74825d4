#include "supervisor/process_engine/process_slot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/owned_fixture.hpp"

namespace vantrel::supervisor {
namespace {

TEST(ProcessSlot, CarriesTheRunningChildToOtherThreads) {
  auto slot = std::make_shared<ProcessSlot>();
  EXPECT_FALSE(slot->attached.has_value()) << "empty when made";

  auto fixture = test::start_owned_fixture(nullptr, {"--exit-on-eof"});
  {
    std::lock_guard guard(slot->lock);
    slot->attached =
        AttachedProcess{game_process_pid(fixture.process), std::make_shared<PlayerList>(),
                        get_process_control(fixture.process), std::move(*take_process_stdin(fixture.process))};
  }
  {
    std::lock_guard guard(slot->lock);
    const std::string command = "echo through the slot\n";
    ASSERT_EQ(::write(slot->attached->stdin_writer.get(), command.data(), command.size()),
              static_cast<ssize_t>(command.size()));
  }
  EXPECT_EQ(fixture.out->next(), "through the slot");

  {
    std::lock_guard guard(slot->lock);
    slot->attached.reset();  // closes the child's standard input
  }
  auto exit = test::ended_within(fixture.process);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->success);
}

}  // namespace
}  // namespace vantrel::supervisor
