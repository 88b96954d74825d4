#include "game/runner/extension_requests.hpp"

#include <gtest/gtest.h>

#include "support/event_collector.hpp"
#include "support/held_job.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

using protocol::Event;
using protocol::command::ExtensionForget;
using protocol::command::ExtensionStatus;
using testing::EventCollector;

class ExtensionRequests : public ::testing::Test {
 protected:
  ExtensionRequests() : runner_(collector_.sink(), "0123456789ab") {}
  ~ExtensionRequests() override { job_may_end_->store(true); }

  // A job of another server whose thread runs until the test ends.
  void give_live_job() { ASSERT_TRUE(testing::give_held_job(runner_, "srv-other", run_state::starting, job_may_end_)); }

  // The one event a request gave, sent before the handler returned.
  Event only_event() {
    auto events = collector_.events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? Event{} : events[0];
  }

  test::TempDir dir_;
  EventCollector collector_;
  RunnerState runner_;
  std::shared_ptr<std::atomic<bool>> job_may_end_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ExtensionRequests, AnEmptyRuntimeRootIsRefusedWithTheRequestId) {
  handle_extension_status(runner_, ExtensionStatus{.extension = "palworld", .runtime_root = "", .req_id = "q-1"});
  EXPECT_EQ(only_event(), Event(protocol::event::Error{
                              .code = "descriptor_invalid",
                              .message = "This request needs the runtimeRoot that fetch and start are given.",
                              .req_id = "q-1"}));
}

TEST_F(ExtensionRequests, AnUnknownExtensionIsNamedInTheRefusal) {
  // Letter case matters.
  handle_extension_forget(
      runner_, ExtensionForget{.extension = "Palworld", .runtime_root = dir_.path().string(), .req_id = "q-2"});
  EXPECT_EQ(only_event(),
            Event(protocol::event::Error{.code = "requires_unmet",
                                         .message = "This version of Vantrel does not include \"Palworld\".",
                                         .req_id = "q-2"}));
}

TEST_F(ExtensionRequests, AnExtensionWithoutSignInAnswersWithItsNameAlone) {
  handle_extension_status(
      runner_, ExtensionStatus{.extension = "palworld", .runtime_root = dir_.path().string(), .req_id = "q-3"});
  EXPECT_EQ(protocol::format_event_line(only_event()),
            "{\"event\":\"extension-status\",\"extension\":\"palworld\",\"reqId\":\"q-3\"}\n");
}

TEST_F(ExtensionRequests, ForgettingAnswersWithTheStatusAfterwardsUnlessAJobLives) {
  handle_extension_forget(runner_,
                          ExtensionForget{.extension = "hytale", .runtime_root = (dir_ / "runtimes").string()});
  EXPECT_EQ(only_event(), Event(protocol::event::ExtensionStatus{.extension = "hytale", .signed_in = false}));

  give_live_job();
  handle_extension_forget(
      runner_, ExtensionForget{.extension = "hytale", .runtime_root = dir_.path().string(), .req_id = "q-4"});
  auto events = collector_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[1],
      Event(protocol::event::Error{
          .code = "busy", .message = "Stop the server before signing out of its game's account.", .req_id = "q-4"}));
}

}  // namespace
}  // namespace vantrel::game::runner
