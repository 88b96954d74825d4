// The host program with a worker the tests can steer. `scripted_host host ...` is the
// real host; the host starts its own executable as `scripted_host supervise`, which is
// the scripted worker below instead of the real one.
//
// The scripted worker appends every line it receives to the file named by
// SCRIPTED_WORKER_LOG, answers `hello` with `ready`, a start with `server-ports` and
// `server-started`, `fetch` with `fetch-complete`, `stop` with `server-stopped` and
// `status` with a running server, and takes orders as console commands:
//   emit TEXT        write TEXT as one line on standard output
//   emit-hex HEX     write the bytes given in hexadecimal and a line feed
//   pid              answer its own process id (console-response)
//   grandchild       start `sleep 1000` (which keeps the ownership marker), answer its pid
//   spawn TEXT       start `sh -c TEXT` (which keeps the marker too), answer its pid
//   owner            answer its ownership name (VANTREL_GAME_OWNER)
//   die              kill itself with SIGKILL
//   hang             once its input ends, wait 30 s (SCRIPTED_WORKER_HANG_MS) before exiting
//   stall            stop reading its input for 60 s
//   close-input      close its standard input, then on SIGTERM say the server stopped
//                    and exit, as a worker whose input ended would
//   ignore           no answer at all
//   ignore-stops     no answer to any stop from now on
//   crash-at-stop H  at the next stop, first report what a real worker reports of a game
//                    that exited before it was ready (its error, then server-crashed),
//                    as if that end had crossed the stop; then, with H "answer", answer
//                    the stop as a real worker answers one that finds its job over, or
//                    with H "end", exit without answering it
//   stop-on-signal   answer the next stop only once SIGUSR1 has come
//   hold             no answer until the next `release`
//   release          answer every held command with "held", then this one with "released"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "game/cli/process_entry.hpp"

namespace {

using nlohmann::json;

void write_out(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void log_received(const std::string& line) {
  const char* path = std::getenv("SCRIPTED_WORKER_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

void answer(const std::string& server_id, const json& req_id, const std::string& response) {
  json event{{"event", "console-response"}, {"serverId", server_id}, {"response", response}};
  if (!req_id.is_null()) event["reqId"] = req_id;
  write_out(event.dump());
}

int scripted_worker() {
  bool hang = false;
  bool ignore_stops = false;
  std::string crash_at_stop;  // "answer" or "end" once armed
  bool stop_on_signal = false;
  std::vector<std::pair<std::string, json>> held;  // server id and request id
  std::string line;
  while (std::getline(std::cin, line)) {
    log_received(line);
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    const std::string cmd = request.value("cmd", "");
    const std::string server_id = request.value("serverId", "");
    if (cmd == "hello") {
      write_out(R"({"event":"ready","protocol":1})");
    } else if (cmd == "start" || cmd == "start-minecraft") {
      write_out(json{{"event", "server-ports"}, {"serverId", server_id}, {"ports", {{{"name", "game"}, {"port", 1}}}}}
                    .dump());
      write_out(json{{"event", "server-started"}, {"serverId", server_id}}.dump());
    } else if (cmd == "fetch") {
      write_out(json{{"event", "fetch-complete"}, {"serverId", server_id}}.dump());
    } else if (cmd == "stop") {
      if (ignore_stops) continue;
      if (!crash_at_stop.empty()) {
        write_out(json{{"event", "error"},
                       {"serverId", server_id},
                       {"code", "spawn_failed"},
                       {"message", "The game exited before it became ready. Check its last console lines."}}
                      .dump());
        write_out(json{{"event", "server-crashed"}, {"serverId", server_id}, {"code", 1}, {"tail", {"bye"}}}.dump());
        if (std::exchange(crash_at_stop, "") == "end") return 0;
        write_out(json{{"event", "server-stopped"}, {"serverId", server_id}}.dump());
        continue;
      }
      if (std::exchange(stop_on_signal, false)) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        int signal = 0;
        ::sigwait(&usr1, &signal);
      }
      write_out(json{{"event", "server-stopped"}, {"serverId", server_id}, {"code", 0}}.dump());
    } else if (cmd == "status") {
      write_out(json{{"event", "status"}, {"servers", {{{"serverId", server_id}, {"state", "running"}}}}}.dump());
    } else if (cmd == "console") {
      const std::string command = request.value("command", "");
      const json req_id = request.contains("reqId") ? request["reqId"] : json();
      if (command.starts_with("emit ")) {
        write_out(command.substr(5));
      } else if (command.starts_with("emit-hex ")) {
        write_out(from_hex(command.substr(9)));
      } else if (command == "pid") {
        answer(server_id, req_id, std::to_string(::getpid()));
      } else if (command == "grandchild") {
        const pid_t child = ::fork();
        if (child == 0) {
          ::execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        answer(server_id, req_id, std::to_string(child));
      } else if (command.starts_with("spawn ")) {
        const std::string script = command.substr(6);
        const pid_t child = ::fork();
        if (child == 0) {
          ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        answer(server_id, req_id, std::to_string(child));
      } else if (command == "owner") {
        const char* owner = std::getenv("VANTREL_GAME_OWNER");
        answer(server_id, req_id, owner != nullptr ? owner : "");
      } else if (command == "die") {
        ::raise(SIGKILL);
      } else if (command == "hang") {
        hang = true;
        answer(server_id, req_id, "hanging");
      } else if (command == "ignore") {
      } else if (command == "ignore-stops") {
        ignore_stops = true;
        answer(server_id, req_id, "ignoring stops");
      } else if (command.starts_with("crash-at-stop ")) {
        crash_at_stop = command.substr(14);
        answer(server_id, req_id, "armed");
      } else if (command == "stop-on-signal") {
        // Blocked before the signal can come, so that it waits for the sigwait.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
        stop_on_signal = true;
        answer(server_id, req_id, "armed");
      } else if (command == "hold") {
        held.emplace_back(server_id, req_id);
      } else if (command == "release") {
        for (const auto& [held_server, held_req_id] : held) answer(held_server, held_req_id, "held");
        held.clear();
        answer(server_id, req_id, "released");
      } else if (command == "close-input") {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        ::close(0);
        answer(server_id, req_id, "closed");
        int signal = 0;
        ::sigwait(&term, &signal);
        write_out(json{{"event", "server-stopped"}, {"serverId", server_id}, {"code", 0}}.dump());
        write_out(R"({"event":"shutdown-complete"})");
        return 0;
      } else if (command == "stall") {
        answer(server_id, req_id, "stalling");
        std::this_thread::sleep_for(std::chrono::seconds(60));
      } else {
        answer(server_id, req_id, command);
      }
    }
  }
  if (hang) {
    const char* hang_ms = std::getenv("SCRIPTED_WORKER_HANG_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(hang_ms != nullptr ? std::stol(hang_ms) : 30'000));
  }
  write_out(R"({"event":"shutdown-complete"})");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string(argv[1]) == "supervise") return scripted_worker();
  return vantrel::game::cli::program_main(argc, argv);
}
