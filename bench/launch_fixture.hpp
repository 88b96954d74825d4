// The real program hosting the supervisor tests' fixture game server, for benchmarks of
// the paths a user feels: a folder with a game descriptor and an installed runtime whose
// server is the fixture, `vantrel-game launch --json` run on it as a child, and the
// fixture run alone beside it as the baseline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline fs::path build_root() {
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path().parent_path();
}
inline fs::path fixture_program() { return build_root() / "test-programs" / "fixture_game_server"; }
inline fs::path game_program() { return build_root() / "vantrel-game" / "vantrel-game"; }
inline bool have_programs() { return fs::exists(fixture_program()) && fs::exists(game_program()); }

// A game whose server is the fixture run with `args`; no declared ports, its console on
// standard input, stopped with "stop". Installed in `dir / "rt"` as a finished fetch
// leaves it.
struct FixtureGame {
  test::TempDir dir;
  // As written to game.json; a benchmark that sends it in a request may change it first.
  nlohmann::json descriptor;

  explicit FixtureGame(const std::vector<std::string>& args, std::string ready_marker = "Server ready") {
    const fs::path runtime = dir / "rt" / "bench-game";
    fs::create_directories(runtime / "bin");
    fs::create_symlink(fixture_program(), runtime / "bin" / "server");
    std::ofstream(runtime / ".vantrel-build") << "fixture-build\n";
    descriptor = {
        {"schema", 0},
        {"id", "bench-game"},
        {"name", "Bench Game"},
        {"hosts", {"linux-x64"}},
        {"platforms",
         {{"linux-x64",
           {{"runtime",
             {{"source", "direct"},
              {"url", "https://files.example.test/bench/server.zip"},
              {"sha256", std::string(64, 'a')},
              {"extract", "zip"}}},
            {"launch", {{"exe", "bin/server"}, {"args", args}}}}}}},
        {"ready", {{"marker", ready_marker}, {"timeoutMs", 600000}}},
        {"console", {{"via", "stdin"}}},
        {"stop", {{"via", "console"}, {"command", "stop"}, {"graceMs", 30000}}},
        {"observe", {{"presence", {{"join", " joined the game"}, {"leave", " left the game"}}}}},
    };
    std::ofstream(dir / "game.json") << descriptor.dump(2);
  }

  // The request line that starts this game in a `supervise` worker, in a server folder of
  // its own named after `server_id`.
  [[nodiscard]] std::string start_request(const std::string& server_id) const {
    const fs::path server_dir = dir / "servers" / server_id;
    fs::create_directories(server_dir);
    return nlohmann::json{
               {"cmd", "start"},
               {"serverId", server_id},
               {"descriptor", descriptor},
               {"serverDir", server_dir.string()},
               {"runtimeRoot", (dir / "rt").string()},
               {"serverName", server_id},
               {"licenceAccepted", true},
               {"runtimeFetched", true},
           }
               .dump() +
           "\n";
  }

  // `vantrel-game launch --json` on this game, its output on a pipe.
  [[nodiscard]] std::expected<supervisor::ChildProcess, int> launch() const {
    supervisor::ChildCommand command;
    command.program = game_program().string();
    command.args = {"launch",         "game.json", "--accept-licence", "--runtime-fetched",
                    "--runtime-root", "rt",        "--server-dir",     "srv",
                    "--json"};
    command.working_dir = dir.path();
    // The program's build-id record in a cache folder of this game's own: other builds of
    // the program that run on the computer meanwhile (test runs) would otherwise replace
    // it, and each launch would hash the program file again. The first launch writes it.
    command.env_changes["XDG_CACHE_HOME"] = (dir / "cache").string();
    command.stdin_mode = supervisor::Stdio::null;
    command.stderr_mode = supervisor::Stdio::null;
    command.stdout_mode = supervisor::Stdio::pipe;
    return supervisor::spawn_child(std::move(command));
  }
};

// The fixture alone, its standard input and output on pipes.
inline std::expected<supervisor::ChildProcess, int> spawn_fixture(std::vector<std::string> args) {
  supervisor::ChildCommand command;
  command.program = fixture_program().string();
  command.args = std::move(args);
  command.stdin_mode = supervisor::Stdio::pipe;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::null;
  return supervisor::spawn_child(std::move(command));
}

// Lines read from a descriptor as they come.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}
  // The next line without its newline; none at end of input.
  std::optional<std::string> next() {
    while (true) {
      if (auto at = buffer_.find('\n', start_); at != std::string::npos) {
        std::string line = buffer_.substr(start_, at - start_);
        start_ = at + 1;
        return line;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

// A number of a process's /proc status, such as "VmRSS" (in kB) or "Threads"; 0 when it
// cannot be read.
inline std::uint64_t process_status_number(pid_t pid, std::string_view field) {
  auto status = supervisor::read_whole_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  const auto at = status->find("\n" + std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status->c_str() + at + field.size() + 2, nullptr, 10);
}

// VmRSS of a process in kB; 0 when it cannot be read.
inline std::uint64_t resident_kb(pid_t pid) { return process_status_number(pid, "VmRSS"); }

inline double milliseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace vantrel::bench
