// A game extension of the tests' own, named "x", found by the registry while a
// TestExtensionScope lives. Its watcher records every call with the time it came, and
// turns console lines into actions as the test says; its `ready` answers as the test
// says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "game/extensions/game_extension.hpp"
#include "game/extensions/registry.hpp"
#include "game/runner/runner_state.hpp"

namespace vantrel::game::testing {

// What the test extension does; set before the run, read from the run's threads.
struct TestExtensionScript {
  // The actions for a console line; none by default.
  std::function<std::vector<extensions::WatchAction>(std::string_view line)> on_line{};
  // Called inside `on_ready`, with the watcher's lock held; may block or throw.
  std::function<std::vector<extensions::WatchAction>(bool flag)> on_ready{};
  // Called inside `on_server_stopped`; may block or throw.
  std::function<void(const extensions::ExtensionContext& context, bool failed)> on_stopped{};
  // The answer of `ready`; false by default.
  std::function<std::expected<bool, extensions::RunnerError>(const extensions::AccessContext& context)> ready{};
};

// Every call the extension got, in order, with when it came.
struct TestExtensionLog {
  std::vector<std::string> lines;                                  // "stream: line"
  std::vector<bool> ready_flags;                                   // on_ready
  std::vector<bool> stopped_flags;                                 // on_server_stopped
  std::vector<std::chrono::steady_clock::time_point> ready_calls;  // `ready` of the extension
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
};

class TestExtensionScope {
 public:
  // `answers_ready`: the run gives it readiness access and starts its ready checker.
  explicit TestExtensionScope(TestExtensionScript script, bool answers_ready = false);
  ~TestExtensionScope();
  TestExtensionScope(const TestExtensionScope&) = delete;
  TestExtensionScope& operator=(const TestExtensionScope&) = delete;

  [[nodiscard]] TestExtensionLog log() const;
  // Waits until `done` holds for the log.
  bool wait_until(const std::function<bool(const TestExtensionLog&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  [[nodiscard]] const extensions::ExtensionSpec& spec() const;
  [[nodiscard]] extensions::FoundExtension found() const;

  // A run of the extension as `prepare_extension` makes it, for server "srv-x".
  [[nodiscard]] extensions::ExtensionRun prepared_run(const protocol::EventSink& sink) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<extensions::detail::ExtraExtensionScope> registered_;
};

// The descriptor with the test extension named in it.
[[nodiscard]] core::descriptor::GameDescriptor with_test_extension(core::descriptor::GameDescriptor descriptor);

}  // namespace vantrel::game::testing
