#include "supervisor/device_ws/console/embedded_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervisor/device_ws/runtime/shared_state.hpp"
#include "supervisor/executor/embedded_runtime.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

TEST(EmbeddedConsoleBackend, AnswersForTheOneServerTheRuntimeHosts) {
  EmbeddedConsoleBackend backend;
  EmbeddedRuntime& runtime = native_runtime_global();
  EXPECT_TRUE(backend.list_consoles().empty());
  EXPECT_EQ(backend.send_console_command("srv", "list"), std::unexpected(std::string("The server is not running.")));
  EXPECT_TRUE(backend.syncs_access_lists("anything"));

  std::vector<std::string> received;
  {
    std::lock_guard guard(runtime.lock);
    runtime.server_id = "srv";
    runtime.command_sink = [&](std::string command) { received.push_back(std::move(command)); };
  }
  EXPECT_EQ(backend.list_consoles(), std::vector<std::string>{"srv"});
  EXPECT_EQ(backend.send_console_command("srv", "list"), std::unexpected(std::string("Server is not running")));
  {
    std::lock_guard guard(runtime.lock);
    runtime.run_state = EmbeddedRunState::running;
  }
  EXPECT_EQ(backend.send_console_command("srv", "list"), std::string());
  EXPECT_EQ(backend.send_console_command("other", "list"), std::unexpected(std::string("The server is not running.")));
  EXPECT_EQ(received, std::vector<std::string>{"list"});

  backend.push_console_line("srv", "notice");
  backend.push_console_line("other", "dropped");
  const ConsoleBatch batch = backend.read_console("srv", 0, every_kept_line);
  EXPECT_EQ(batch.lines, std::vector<std::string>{"notice"});
  EXPECT_EQ(batch.next_cursor, 1u);
  EXPECT_EQ(backend.read_console("other", 5, every_kept_line).next_cursor, 5u);

  // A server without a backend of its own reads the runtime's consoles.
  DeviceWsShared unconfigured(DeviceSocketConfig{});
  EXPECT_EQ(console_backend(unconfigured)->list_consoles(), std::vector<std::string>{"srv"});
  std::lock_guard guard(runtime.lock);
  runtime.server_id.reset();
  runtime.run_state = EmbeddedRunState::not_running;
  runtime.command_sink = nullptr;
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
