// Server jobs driven inside the test process, as the dispatcher would start them: a
// descriptor for the fixture game server, its runtime installed by hand or served from
// an HTTPS fixture, and a job thread whose events a collector keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "game/protocol/event.hpp"
#include "game/runner/job/server_job.hpp"
#include "supervisor/thread.hpp"
#include "support/event_collector.hpp"
#include "support/http_fixture.hpp"

namespace vantrel::game::testing {

// What the fixture game's descriptor says.
struct FixtureGame {
  std::string id = "fixture";
  std::uint16_t port = 0;  // the declared TCP port "game"
  // The fixture game server listens on the declared port.
  bool listens = true;
  // Arguments of the fixture game server after its --tcp flag; templates.
  std::vector<std::string> args;
  std::string ready_marker = "Server ready";
  std::uint64_t ready_timeout_ms = 0;  // 0: the runner's default
  std::uint64_t stop_grace_ms = 10000;
  // The game keeps its saves in its runtime: "Saves" there links to "world" in the server
  // folder while it runs.
  bool save_mount = false;
  // The direct download; absent: the descriptor names an address that is never used.
  std::optional<std::string> url;
  std::optional<std::string> sha256;
};

// A descriptor value that the host check accepts: one TCP port "game" on loopback, the
// settings "maxPlayers" (int, 8) and "motd" (text), a properties file "server.cfg" with
// them and the secret "adminPassword", terms accepted through "eula.txt", stdin console
// stopped with "stop".
[[nodiscard]] core::json::Value fixture_game_descriptor(const FixtureGame& game);

// A host's `start` request for the fixture game, its runtime installed under
// `runtime_root` and the runtime in place ("runtimeFetched").
[[nodiscard]] core::json::Value fixture_start_request(std::string_view server_id, const FixtureGame& game,
                                                      const std::filesystem::path& server_dir,
                                                      const std::filesystem::path& runtime_root);

// The descriptor as the dispatcher hands it to the job.
[[nodiscard]] core::descriptor::GameDescriptor admitted_descriptor(const core::json::Value& value);

// The launcher the runtime holds: a script "bin/server" that runs the fixture game server.
[[nodiscard]] std::string fixture_server_script();

// The game's runtime folder under `runtime_root` with the launcher and a build marker, as
// a finished fetch leaves it.
void install_fixture_runtime(const std::filesystem::path& runtime_root, std::string_view id);

// A zip of the launcher, as the vendor would publish it.
void write_fixture_archive(const std::filesystem::path& zip);

// The fixture's server archive, written to `zip` and served behind HTTPS, stalling after
// `stall_after` bytes when set; `game` names its address and digest.
struct ArchiveServer {
  test::TestNetworkScope network;
  test::HttpFixture files{test::shared_test_ca().server};
  FixtureGame game;

  explicit ArchiveServer(const std::filesystem::path& zip, std::optional<std::uint64_t> stall_after = std::nullopt);
};

// One job on its own `game-lifecycle` thread, with its shared parts kept for the test.
class JobRun {
 public:
  JobRun(core::descriptor::GameDescriptor descriptor, runner::JobRequest request);
  ~JobRun();

  // Starts the thread; the status is "starting" as the dispatcher leaves it.
  void start();
  // As the dispatcher's `stop`: "stopping", then the flag.
  void request_stop();
  // Joins the thread.
  void finish();

  [[nodiscard]] std::string state() const;
  [[nodiscard]] std::vector<protocol::Event> events() const { return collector_.events(); }
  // Waits until an event of that kind has arrived.
  template <class E>
  bool wait_for(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  [[nodiscard]] bool has_console_input() const;
  // The running server's console, once the job has published it.
  [[nodiscard]] std::shared_ptr<supervisor::ProcessEngine> console_input() const;
  // Sends a command by the running server's console route, as a console request would.
  bool send_console(std::string_view command) const;

  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runner::JobStatus> status = std::make_shared<runner::JobStatus>();

 private:
  bool wait_until(const std::function<bool(const std::vector<protocol::Event>&)>& done,
                  std::chrono::milliseconds timeout) const;

  EventCollector collector_;
  std::optional<runner::JobContext> context_;
  std::optional<supervisor::ThreadHandle<void>> thread_;
};

template <class E>
bool JobRun::wait_for(std::chrono::milliseconds timeout) const {
  return wait_until(
      [](const std::vector<protocol::Event>& events) {
        for (const auto& event : events) {
          if (std::holds_alternative<E>(event)) return true;
        }
        return false;
      },
      timeout);
}

// The events of one kind, in order.
template <class E>
std::vector<E> events_of(const std::vector<protocol::Event>& events) {
  std::vector<E> out;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
  }
  return out;
}

// The event kinds in order, as their tags; console lines and the periodic `stats` and
// `players` reports are left out.
[[nodiscard]] std::vector<std::string> event_tags(const std::vector<protocol::Event>& events);

}  // namespace vantrel::game::testing
