// The watch loop of a running ordinary game server: it reports the server started once the
// game is ready and every declared port listens, then reports its resource use and who is
// playing every two seconds, and gives the game extension's watcher its two one-time
// notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/observe.hpp"
#include "game/protocol/event.hpp"
#include "game/protocol/event_sink.hpp"
#include "game/runner/job/run_flags.hpp"
#include "game/runner/network/network_watch.hpp"
#include "game/runner/runner_state.hpp"
#include "supervisor/executor/executor.hpp"
#include "supervisor/process_engine/stop_run.hpp"
#include "supervisor/rcon/rcon_target.hpp"

namespace vantrel::game::runner {

// The loop's turn and the least time between two periodic checks.
inline constexpr std::chrono::milliseconds watch_loop_turn{100};
inline constexpr std::chrono::seconds watch_loop_check_interval{2};

// A port the launch declares, which must listen before the server counts as started.
struct DeclaredPort {
  std::uint16_t port = 0;
  ListenerProtocol protocol = ListenerProtocol::tcp;

  friend bool operator==(const DeclaredPort&, const DeclaredPort&) = default;
};

// Whether the extension's watcher took its phase call.
enum class PhaseCall : std::uint8_t { delivered, busy };

// The run's game extension as the loop drives it; the run builds it from its extension
// watch state. An exception thrown by either operation is the extension failing internally:
// the loop contains it and switches that feature off for the rest of the run.
struct ExtensionLoopWatch {
  std::string name;  // the extension's name, for the messages
  // Raised when the watcher's checks are off for the rest of the run; shared with the
  // console line path.
  supervisor::SharedFlag watcher_disabled = supervisor::make_shared_flag();
  // Tries the watcher's lock without waiting (busy when it is held), calls its phase
  // operation (true: a stop was requested; false: the server is running) and sends the
  // actions it returns, in order, to the extension's worker.
  std::function<PhaseCall(bool stopping)> on_phase;
  // The extension's players operation with the run's extension context and the players
  // access, or null when the launch gives no players access. Nothing: the extension
  // answered with an error or is not in this build.
  std::function<std::optional<std::vector<protocol::PlayerEntry>>(std::chrono::steady_clock::time_point deadline,
                                                                  const std::function<bool()>& cancelled)>
      players;
};

// What the server run hands its watch loop.
struct WatchLoopState {
  std::string server_id;
  std::vector<DeclaredPort> declared_ports;
  std::map<std::string, std::uint16_t> ports_map;  // sent in `server-ports`
  std::optional<std::string> players_command;      // the descriptor's `observe` `playersCommand`
  std::optional<supervisor::RconTarget> rcon;
  core::descriptor::PlayerCount player_count = core::descriptor::PlayerCount::none;
  RunFlags flags;               // the run's own, shared with its network watcher
  supervisor::SharedFlag stop;  // the job's stop flag
  std::shared_ptr<JobStatus> status;
  std::shared_ptr<supervisor::ProcessEngine> server;  // for statistics and the console's players
  protocol::EventSink sink;
  std::shared_ptr<ExtensionLoopWatch> extension_watch;  // null: the run has no extension watcher
};

// Switches an extension's watcher off for the rest of the run after it failed inside (the
// flag may be null), and says so on stderr.
void switch_off_failed_watcher(const supervisor::SharedFlag& disabled, std::string_view name);

// The loop's thread body (an unnamed thread); returns within one turn after `run_over`.
void extension_watch_loop(WatchLoopState state);

// The players in an RCON players reply: a JSON array (white space around it allowed) whose
// every element reads as a player entry (`parse_player_entry`). Nothing when the reply is
// not such an array or an element does not read.
[[nodiscard]] std::optional<std::vector<protocol::PlayerEntry>> read_players_reply(std::string_view reply);

}  // namespace vantrel::game::runner
