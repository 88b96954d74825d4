// The run-time side of a game extension: the interface every compiled-in extension
// implements, the per-run watcher it hands back from `prepare`, the actions that watcher
// asks for, and the records lent to the extension's operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/extensions/extension_spec.hpp"
#include "core/json/box.hpp"
#include "game/protocol/event.hpp"
#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_error.hpp"
#include "game/runner/runner_state.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/threads/channel.hpp"

namespace vantrel::game::extensions {

using core::extensions::ExtensionSpec;
using core::extensions::LocalAccess;
using runner::RunnerError;

// What an extension reaches on the game server for one run: named ports with their
// numbers and named secrets with their values, each ordered by name.
struct ResolvedAccess {
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> secrets;

  friend bool operator==(const ResolvedAccess&, const ResolvedAccess&) = default;
};

namespace watch_action {

// A console command to the server, paced and deduplicated by the run.
struct ConsoleCommand {
  std::string command;
  friend bool operator==(const ConsoleCommand&, const ConsoleCommand&) = default;
};
// A `sign-in` event, once its link has passed the trusted-link check.
struct ShowSignIn {
  std::optional<std::uint64_t> expires_in_secs{};
  std::string url{};
  std::optional<std::string> code{};
  protocol::SignInPurpose purpose = protocol::SignInPurpose::server;
  friend bool operator==(const ShowSignIn&, const ShowSignIn&) = default;
};
// A `signed-in` event.
struct SignedIn {
  protocol::SignInPurpose purpose = protocol::SignInPurpose::server;
  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
// A `server-log` line of stream "host".
struct HostLine {
  std::string text;
  friend bool operator==(const HostLine&, const HostLine&) = default;
};
// The run's extension error (the first one wins), and the run is stopped.
struct Fail {
  runner::RunnerErrorCode code = runner::RunnerErrorCode::extension_failed;
  std::string message;
  friend bool operator==(const Fail&, const Fail&) = default;
};

}  // namespace watch_action

using WatchAction = std::variant<watch_action::ConsoleCommand, watch_action::ShowSignIn, watch_action::SignedIn,
                                 watch_action::HostLine, watch_action::Fail>;

// What `prepare` and `on_server_stopped` are lent.
struct ExtensionContext {
  std::filesystem::path store_folder;        // <parent of runtimeRoot>/extensions/<name>
  std::string purpose;                       // the extension's name
  std::filesystem::path server_record_path;  // <serverDir>/.vantrel/extensions/<name>.json
  std::vector<std::string> vendor_hosts;     // the sites the extension may reach
  const ExtensionSpec* spec = nullptr;
  core::json::Box config;  // the descriptor's extension config, null when absent
  core::descriptor::GameDescriptor descriptor;
  std::string server_id;
  std::shared_ptr<std::atomic<bool>> stop;  // the job's stop flag
  protocol::EventSink sink;
  std::shared_ptr<runner::PromptSlot> open_prompt;
};

// What `ready` and `players` are lent.
struct AccessContext {
  std::string extension_name;
  core::json::Box config;
  std::string server_id;
  ResolvedAccess access;
  // Polled while the operation waits on the network; true: give up soon.
  std::function<bool()> give_up;
};

// What `stop` is lent: the stop step's own access, and the process engine's hooks.
struct StopContext {
  std::string extension_name;
  core::json::Box config;
  std::string server_id;
  ResolvedAccess access;
  std::function<bool()> give_up;              // true once the step should end
  std::function<void(std::string_view)> say;  // a host line in the server's console
};

// Where an extension keeps what survives between runs (its sign-in).
struct SignInStore {
  std::filesystem::path folder;
  std::string purpose;  // the extension's name
  const ExtensionSpec* spec = nullptr;
};

// All three absent for an extension without sign-in.
struct ExtensionStatus {
  std::optional<bool> signed_in;
  std::optional<std::string> account;
  std::optional<bool> lapsed;

  friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};

// The console watcher of one run. Only ever called with the run's watcher lock held, so
// its operations never overlap. Any of them may throw; the caller contains that.
class ExtensionWatcher {
 public:
  virtual ~ExtensionWatcher() = default;
  // `line` has the run's secrets already redacted; `stream` is "stdout", "stderr" or "host".
  [[nodiscard]] virtual std::vector<WatchAction> on_console_line(std::string_view line, std::string_view stream) = 0;
  // Once, when the run has first seen the server ready; `flag` is passed on as the
  // runner gives it.
  [[nodiscard]] virtual std::vector<WatchAction> on_ready(bool flag) = 0;
  // Once, after the server process has ended; `failed` is true when the run did not end
  // cleanly.
  virtual void on_server_stopped(const ExtensionContext& context, bool failed) = 0;
};

// A watcher for extensions with nothing to watch.
class IdleWatcher final : public ExtensionWatcher {
 public:
  [[nodiscard]] std::vector<WatchAction> on_console_line(std::string_view line, std::string_view stream) override;
  [[nodiscard]] std::vector<WatchAction> on_ready(bool flag) override;
  void on_server_stopped(const ExtensionContext& context, bool failed) override;
};

struct PreparedExtension {
  std::map<std::string, std::string> outputs;  // output name -> value; names from the ExtensionSpec only
  std::unique_ptr<ExtensionWatcher> watcher;   // never null
};

// A compiled-in per-game extension. One stateless object per extension: lookups make
// them afresh, they own nothing, and several threads may call one at once. Any operation
// may throw; every caller contains that.
class GameExtension {
 public:
  virtual ~GameExtension() = default;
  // Equal to the ExtensionSpec's name.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // Sign-in, prompts, sessions: everything before the launch. Runs on the job thread.
  [[nodiscard]] virtual std::expected<PreparedExtension, RunnerError> prepare(
      const ExtensionContext& context) const = 0;
  // Removes this computer's sign-in for the game; a missing store is no failure.
  [[nodiscard]] virtual std::expected<void, RunnerError> forget(const SignInStore& store) const = 0;
  [[nodiscard]] virtual ExtensionStatus status(const SignInStore& store) const = 0;
  // Asks the running server to stop through its own administration interface.
  [[nodiscard]] virtual std::expected<void, RunnerError> stop(const StopContext& context) const = 0;
  // True: the server answers and is ready.
  [[nodiscard]] virtual std::expected<bool, RunnerError> ready(const AccessContext& context) const = 0;
  [[nodiscard]] virtual std::expected<std::vector<protocol::PlayerEntry>, RunnerError> players(
      const AccessContext& context) const = 0;
};

// The watcher of a run and the lock that keeps its calls apart.
struct WatcherSlot {
  std::mutex lock;  // guards watcher
  std::unique_ptr<ExtensionWatcher> watcher;
};

// The run's extension error: the first failure an extension hook recorded.
struct ExtensionErrorSlot {
  std::mutex lock;  // guards error
  std::optional<RunnerError> error;
};

// What `prepare_extension` makes and the runner keeps for the whole run. The shared
// parts are lent to the run's extension threads.
struct ExtensionRun {
  // "game-extension", once started. Declared before the sender, so that a run dropped
  // without its end-of-run call lets go of the sender first and the worker, seeing the
  // channel close, ends before it is joined here.
  std::optional<supervisor::ThreadHandle<void>> watch_thread;
  // The way to the watch worker, set once it runs; shared by the console callback and
  // the watch loop, which never wait on it.
  std::optional<supervisor::Sender<WatchAction>> watch_sender;
  std::string server_id;
  std::filesystem::path store_folder;
  std::string name;
  std::filesystem::path server_record_path;
  std::vector<std::string> vendor_hosts;
  core::json::Box config;
  const ExtensionSpec* spec = nullptr;
  std::shared_ptr<WatcherSlot> watcher;
  // Set when the watcher failed unexpectedly; its checks are off for the rest of the run.
  std::shared_ptr<std::atomic<bool>> disabled;
  std::shared_ptr<ExtensionErrorSlot> error;
  std::map<std::string, std::string> outputs;
  // Raised the first time the watch channel was too full to take an action, so that
  // the run says so once.
  std::shared_ptr<std::atomic<bool>> actions_dropped = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vantrel::game::extensions
