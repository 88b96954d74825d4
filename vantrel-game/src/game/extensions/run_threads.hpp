// The threads that carry a game extension through a server's run: the ready checker
// ("game-extension-ready"), the worker that carries out what the watcher asks for
// ("game-extension") and the watcher's end-of-run call ("game-extension-stop"). Also how
// the runner hands the watcher's actions to that worker, the error an extension recorded
// for the run, and the reader of player entries in a JSON player list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "game/extensions/game_extension.hpp"
#include "game/protocol/event.hpp"
#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/executor/executor.hpp"
#include "supervisor/rcon/rcon_target.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::extensions {

inline constexpr std::string_view kReadyThreadName = "game-extension-ready";
inline constexpr std::string_view kWatchThreadName = "game-extension";
inline constexpr std::string_view kStopThreadName = "game-extension-stop";

// How often the ready checker asks, and how long the runner waits for the end-of-run
// call.
inline constexpr std::chrono::seconds kReadyCheckInterval{2};
inline constexpr std::chrono::seconds kStopReportLimit{10};
// The least time between two console commands of an extension, and how long a command
// sent keeps the same text from being sent again.
inline constexpr std::chrono::seconds kCommandPace{1};
inline constexpr std::chrono::seconds kCommandRepeatWindow{30};
// The most actions waiting for the worker. A watcher that asks for more than the worker
// can carry out loses the newest ones rather than stalling the console.
inline constexpr std::size_t kWatchChannelBound = 1024;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The monotonic clock the worker keeps its command record by; tests move it forward.
using WatchClock = std::function<std::chrono::steady_clock::time_point()>;

// Starts the ready checker when the extension answers readiness: it asks `ready` every
// 2 s until the server is ready, a stop is asked for, the run is over or the extension
// failed inside. On a true answer it shows a host line and raises `ready`. None when the
// extension is not in this build or no thread could be made (the run goes on without it).
[[nodiscard]] std::optional<supervisor::ThreadHandle<void>> extension_ready_hook(const ExtensionRun& run,
                                                                                 ResolvedAccess access,
                                                                                 SharedFlag ready, SharedFlag finished,
                                                                                 SharedFlag stop,
                                                                                 protocol::EventSink sink);

// Starts the worker that carries out the watcher's actions, in the order sent, and gives
// the run the sender its console callback and watch loop use (dropping an earlier one).
// Console commands go to `server`, over `rcon` when the run's console is RCON. Without a
// thread the run has no sender, and the watcher's actions are dropped.
void extension_watch(ExtensionRun& run, std::shared_ptr<supervisor::ProcessEngine> server,
                     std::optional<supervisor::RconTarget> rcon, SharedFlag stop, protocol::EventSink sink,
                     WatchClock clock = nullptr);

// Hands the actions, in order, to the run's worker without waiting; dropped when the run
// has no worker. When the worker is too far behind the rest are dropped too, and the run
// says so once on standard error.
void send_watch_actions(ExtensionRun& run, std::vector<WatchAction> actions);

// The end of the run's extension, once the runner holds its last reference: closes the
// watch channel and waits until the worker has carried out what was queued, then gives
// the watcher its `on_server_stopped` call (`failed`: the run did not end cleanly) on a
// thread of its own, waiting at most 10 s for it. A slower call goes on alone. No call
// for a watcher that failed during the run.
void extension_stop_hook(ExtensionRun run, bool failed, const protocol::EventSink& sink);

// The first error an extension hook recorded for this run.
[[nodiscard]] std::optional<RunnerError> extension_error_snapshot(const ExtensionRun& run);

// Reads the next player of a JSON player list: a `DisplayName` or else `name` that must
// be text; the text or non-negative whole number of `SteamID`, else the text
// `platformId`; "steam" for any object with a `SteamID`, else the text `platform`. None
// at the end of the list, and none with `error` set at an element that is not such an
// object; such an answer is unusable as a whole.
[[nodiscard]] std::optional<protocol::PlayerEntry> parse_player_entry(core::json::Value::const_iterator& next,
                                                                      core::json::Value::const_iterator end,
                                                                      bool& error);

}  // namespace vantrel::game::extensions
