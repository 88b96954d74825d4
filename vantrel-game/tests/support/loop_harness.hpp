// A host state driven by the test's own thread instead of the host loop: clients are
// real socket pairs, workers are the scripted worker (`scripted_host supervise`), and
// the loop's messages are taken and handled one at a time until a condition holds.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "game/host/state.hpp"
#include "supervisor/threads/channel.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/scoped_env.hpp"

namespace vantrel::test {

class LoopHarness {
 public:
  LoopHarness();
  LoopHarness(const LoopHarness&) = delete;
  LoopHarness& operator=(const LoopHarness&) = delete;
  ~LoopHarness();

  // A connected client (an application unless `observer`), registered with the state.
  game::host::ClientId connect(bool observer = false);
  // Drops the client as its reader's end would.
  void disconnect(game::host::ClientId client);
  // The request, handled as if the client had sent it.
  void request(game::host::ClientId client, core::json::Value request);

  // Handles the loop's messages (and writes worker input, collects ended workers) until
  // `done` holds or `timeout` passes; the last value of `done`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = long_wait);
  // Handles whatever messages arrive within `quiet`.
  void pump_for(std::chrono::milliseconds quiet);

  // The next event the client received, handling loop messages while it waits.
  std::optional<core::json::Value> next_event(game::host::ClientId client,
                                              std::chrono::milliseconds timeout = long_wait);
  // Every event the client has received by now, after handling pending messages.
  std::vector<core::json::Value> events_so_far(game::host::ClientId client);

  // The lines the scripted workers have received, in order.
  [[nodiscard]] std::vector<std::string> worker_lines() const;

  TempDir dir;
  game::host::HostState state;

 private:
  struct ClientEnd {
    supervisor::unique_fd socket;
    std::string buffered;
  };
  bool handle_one(std::chrono::milliseconds wait);
  // Where the scripted workers write what they receive; children inherit the variable.
  std::optional<ScopedEnv> worker_log_;
  void read_available(ClientEnd& end, std::deque<core::json::Value>& into);

  std::optional<supervisor::Receiver<game::host::HostMessage>> receiver_;
  std::deque<game::host::HostMessage> waiting_;
  std::map<game::host::ClientId, ClientEnd> ends_;
  std::map<game::host::ClientId, std::deque<core::json::Value>> received_;
  game::host::ClientId next_client_ = 1;
};

}  // namespace vantrel::test
