#include "supervisor/executor/embedded_runtime.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vantrel::supervisor {
namespace {

TEST(EmbeddedRuntime, IsOneObjectMadeOnceWhateverThreadAsks) {
  std::vector<EmbeddedRuntime*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &native_runtime_global(); });
  }
  for (auto& t : threads) t.join();
  for (EmbeddedRuntime* runtime : seen) EXPECT_EQ(runtime, &native_runtime_global());
}

TEST(EmbeddedRuntime, TheEmptySlotHostsNoServerAndTakesNoConsole) {
  EmbeddedRuntime& runtime = native_runtime_global();
  const EmbeddedSnapshot snapshot = embedded_runtime_snapshot(runtime);
  EXPECT_FALSE(snapshot.server_id.has_value());
  EXPECT_EQ(snapshot.run_state, EmbeddedRunState::not_running);
  EXPECT_TRUE(embedded_runtime_history(runtime, "srv-1").empty());
  EXPECT_TRUE(embedded_runtime_history(runtime, "").empty());
  auto sent = embedded_runtime_send_command(runtime, "srv-1", "list");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Server is not running");
  EXPECT_FALSE(embedded_runtime_console_input(runtime, "srv-1", "say hi"));
}

TEST(EmbeddedRuntime, CommandsReachOnlyARunningServerOfTheSameId) {
  EmbeddedRuntime runtime;
  std::vector<std::string> received;
  runtime.server_id = "srv-1";
  append_console_line(runtime.history, "a");
  append_console_line(runtime.history, "b");
  runtime.command_sink = [&](std::string c) { received.push_back(std::move(c)); };

  EXPECT_FALSE(embedded_runtime_send_command(runtime, "srv-1", "list").has_value());  // not running yet
  runtime.run_state = EmbeddedRunState::running;
  EXPECT_FALSE(embedded_runtime_send_command(runtime, "srv-2", "list").has_value());
  EXPECT_TRUE(embedded_runtime_send_command(runtime, "srv-1", "list").has_value());
  EXPECT_TRUE(embedded_runtime_console_input(runtime, "srv-1", "say hi"));
  EXPECT_EQ(received, (std::vector<std::string>{"list", "say hi"}));
  EXPECT_EQ(embedded_runtime_history(runtime, "srv-1"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(embedded_runtime_history(runtime, "srv-2").empty());
}

TEST(EmbeddedRuntime, RunTellsItsConsoleAndStopsOnTheFlag) {
  std::vector<std::string> lines;
  std::atomic<bool> ready{false};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::thread server([&] {
    auto result = embedded_runtime_run(
        {}, "Home", 25565,
        [&](std::string line) {
          std::lock_guard guard(lock);
          lines.push_back(std::move(line));
        },
        [&] { ready = true; }, stop);
    EXPECT_TRUE(result.has_value());
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  server.join();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[Vantrel] starting Home on port 25565",
                                      "[Vantrel] Done! For help, type \"help\"", "[Vantrel] stopping, saving world"}));
}

TEST(EmbeddedRuntime, AFailedStartIsToldAndReturned) {
  std::vector<std::string> lines;
  bool ready = false;
  std::atomic<bool> stop{false};
  auto result = embedded_runtime_run(
      std::unexpected(std::string("port taken")), "Home", 25565, [&](std::string line) { lines.push_back(line); },
      [&] { ready = true; }, stop);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "port taken");
  EXPECT_EQ(lines, std::vector<std::string>{"[Vantrel] server failed: port taken"});
  EXPECT_FALSE(ready);
}

TEST(EmbeddedRuntime, BlankCommandsAreRefused) {
  EXPECT_EQ(embedded_runtime_check_command("   ").error(), "empty command");
  EXPECT_EQ(embedded_runtime_check_command("").error(), "empty command");
  EXPECT_EQ(embedded_runtime_check_command("\t\n").error(), "empty command");
  EXPECT_TRUE(embedded_runtime_check_command("list").has_value());
}

}  // namespace
}  // namespace vantrel::supervisor
