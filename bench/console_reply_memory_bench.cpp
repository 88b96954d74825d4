// What the largest RCON replies cost a server worker: the real worker (`vantrel-game
// supervise`) runs the fixture game server with its console over Source RCON or WebSocket
// RCON, and is sent console commands whose replies are large, of control characters
// (escaped to six bytes each in the event line, and in a WebSocket RCON message) or of
// plain letters, one alone or eight at once. Reported: the growth of the worker's peak
// resident memory over what it held just before, beside the same for a short reply
// ("list"), and the reply's own size. Goals: a reply costs at most about three times its
// size, and eight at once no more than the replies' shared budget of 64 MiB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launch_fixture.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/rcon/source_rcon.hpp"
#include "support/free_port.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::bench::process_status_number;

// How the fixture game takes console commands.
enum class Console { source_rcon = 0, websocket_rcon = 1 };

// A running worker with the fixture game started, its console over `console`, and its
// events read as they come. Long lines are not kept: only their beginning, enough to
// tell their kind.
class RunningWorker {
 public:
  explicit RunningWorker(Console console)
      : game_(console == Console::source_rcon
                  ? std::vector<std::string>{"--rcon", "{secret:rconPassword}", "--rcon-port", "{port:rcon}",
                                             "--ready-line", "Server ready"}
                  : std::vector<std::string>{"--webrcon", "{secret:rconPassword}", "--webrcon-port", "{port:rcon}",
                                             "--ready-line", "Server ready"}) {
    game_.descriptor["console"] = {{"via", "rcon"},
                                   {"rcon",
                                    {{"protocol", console == Console::source_rcon ? "source" : "webrcon"},
                                     {"port", "rcon"},
                                     {"secret", "rconPassword"}}}};
    game_.descriptor["ports"] = {
        {{"name", "rcon"}, {"proto", "tcp"}, {"port", vantrel::test::free_loopback_port()}, {"expose", false}}};
    vantrel::supervisor::ChildCommand command;
    command.program = vantrel::bench::game_program().string();
    command.args = {"supervise"};
    command.stdin_mode = vantrel::supervisor::Stdio::pipe;
    command.stdout_mode = vantrel::supervisor::Stdio::pipe;
    command.stderr_mode = vantrel::supervisor::Stdio::null;
    auto child = vantrel::supervisor::spawn_child(std::move(command));
    if (!child) return;
    child_ = std::move(*child);
    fs::create_directories(game_.dir / "srv");
    const nlohmann::json start = {
        {"cmd", "start"},
        {"serverId", "s1"},
        {"descriptor", game_.descriptor},
        {"serverDir", (game_.dir / "srv").string()},
        {"runtimeRoot", (game_.dir / "rt").string()},
        {"serverName", "Bench"},
        {"runtimeFetched", true},
        {"licenceAccepted", true},
        {"secrets", {{"rconPassword", "open-sesame"}}},
    };
    started_ = send(start) && wait_for("\"event\":\"server-started\"", 1);
  }
  // A worker told to end stops its game first.
  ~RunningWorker() {
    if (!child_.handle) return;
    (void)child_.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGTERM); });
    (void)child_.handle->wait();
  }

  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] pid_t pid() const { return child_.handle->pid(); }

  bool send(const nlohmann::json& request) {
    return vantrel::supervisor::write_all(child_.stdin_pipe.get(), request.dump() + "\n");
  }

  // Reads events until `count` lines have held `marker` near their start. Those of them
  // shorter than `whole` bytes are counted in `short_lines` (when given): a refusal
  // instead of the reply.
  bool wait_for(std::string_view marker, int count, std::size_t whole = 0, int* short_lines = nullptr) {
    char chunk[64 * 1024];
    while (count > 0) {
      const ssize_t n = ::read(child_.stdout_pipe.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      for (ssize_t i = 0; i < n; ++i) {
        if (line_start_.size() < 64) line_start_.push_back(chunk[i]);
        ++line_length_;
        if (chunk[i] != '\n') continue;
        if (line_start_.find(marker) != std::string::npos) {
          --count;
          if (short_lines != nullptr && line_length_ < whole) ++*short_lines;
        }
        line_start_.clear();
        line_length_ = 0;
      }
    }
    return true;
  }

 private:
  vantrel::bench::FixtureGame game_;
  vantrel::supervisor::ChildProcess child_;
  std::string line_start_;
  std::size_t line_length_ = 0;
  bool started_ = false;
};

// Arguments: the console (0 Source RCON, 1 WebSocket RCON), the commands sent at once,
// the byte the reply is made of (0: the short "list" reply instead), and the reply's size
// in bytes.
void BM_WorkerPeakMemoryForLargeRconReplies(benchmark::State& state) {
  const auto console = static_cast<Console>(state.range(0));
  const auto senders = static_cast<int>(state.range(1));
  const auto byte = state.range(2);
  const auto bytes = state.range(3);
  const std::string command = byte == 0 ? std::string("list") : fmt::format("fill {} {:02x}", bytes, byte);
  RunningWorker worker(console);
  if (!worker.started()) {
    state.SkipWithError("the worker did not start its server");
    return;
  }
  const std::string clear_refs = "/proc/" + std::to_string(worker.pid()) + "/clear_refs";
  double growth_kib = 0;
  int refused = 0;  // responses that did not carry the whole reply
  for (auto _ : state) {
    // Writing 5 sets the peak back to what the worker holds now.
    std::ofstream(clear_refs) << "5";
    const auto before = process_status_number(worker.pid(), "VmRSS");
    for (int i = 0; i < senders; ++i) {
      (void)worker.send({{"cmd", "console"}, {"serverId", "s1"}, {"command", command}, {"reqId", std::to_string(i)}});
    }
    if (!worker.wait_for("\"event\":\"console-response\"", senders, static_cast<std::size_t>(bytes), &refused)) {
      state.SkipWithError("the worker ended");
      return;
    }
    // Signed: a later run reuses what an earlier one left resident, and may peak below it.
    growth_kib = std::max(
        growth_kib, static_cast<double>(process_status_number(worker.pid(), "VmHWM")) - static_cast<double>(before));
  }
  state.counters["peak_growth_mib"] = growth_kib / 1024;
  state.counters["reply_mib"] = byte == 0 ? 0.0 : static_cast<double>(bytes) / (1 << 20);
  state.counters["refused"] = refused;
}
constexpr std::int64_t kLargestReply = static_cast<std::int64_t>(vantrel::supervisor::rcon_max_reply_bytes);
BENCHMARK(BM_WorkerPeakMemoryForLargeRconReplies)
    ->ArgNames({"console", "at_once", "byte", "bytes"})
    ->Args({0, 1, 0, 0})
    ->Args({0, 1, 0x01, kLargestReply})
    ->Args({0, 8, 0x01, kLargestReply})
    ->Args({0, 1, 'x', kLargestReply})
    ->Args({1, 1, 0, 0})
    ->Args({1, 1, 'x', 8'000'000})
    ->Args({1, 8, 'x', 8'000'000})
    ->Args({1, 1, 0x01, 2'800'000})
    ->Args({1, 1, 'x', kLargestReply})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
