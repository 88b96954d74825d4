#include "game/minecraft/client/launch_game.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json/lookup.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/job/spawn.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/signals/shutdown.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace json = core::json;

constexpr std::chrono::seconds kGraceBeforeKill{10};

std::string player_member(const json::Value& player, std::string_view key) {
  const std::string* text = json::find_string(player, key);
  return text != nullptr ? *text : std::string();
}

void run_kill(std::string_view signal, const std::string& pid) {
  supervisor::ChildCommand command;
  command.program = "kill";
  command.args = {std::string(signal), pid};
  auto child = supervisor::spawn_child(std::move(command));
  if (child) (void)child->handle->wait();
}

// Ends the launcher by the signal that ended the game: the default action back, the
// signal unblocked (the signal thread's facility blocks it), then raised.
void die_like_the_game(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
}

}  // namespace

std::expected<ClientPlayer, std::string> parse_client_player(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected("The player must be JSON on stdin.");
  return ClientPlayer{player_member(*value, "name"), player_member(*value, "uuid"),
                      player_member(*value, "accessToken")};
}

std::expected<ClientPlayer, std::string> read_client_player() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("The player could not be read: {}", supervisor::os_error_text(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!core::unicode::is_valid_utf8(text)) return std::unexpected("The player must be JSON on stdin.");
  return parse_client_player(text);
}

std::vector<std::string> mask_access_token(std::string_view java, const std::vector<std::string>& args,
                                           std::string_view access_token) {
  std::vector<std::string> line{std::string(java)};
  for (const std::string& argument : args) {
    if (access_token.empty()) {
      line.push_back(argument);
      continue;
    }
    std::string masked;
    for (std::size_t from = 0;;) {
      const std::size_t at = argument.find(access_token, from);
      masked.append(argument, from, at == std::string::npos ? std::string::npos : at - from);
      if (at == std::string::npos) break;
      masked += "***";
      from = at + access_token.size();
    }
    line.push_back(std::move(masked));
  }
  return line;
}

void print_client_command(std::string_view java, const std::vector<std::string>& args, std::string_view access_token) {
  json::Value line = json::Value::array();
  for (std::string& text : mask_access_token(java, args, access_token)) line.push_back(std::move(text));
  write_standard_output_line(json::write_compact(line));
}

void kill_client_on_signal(const std::string& pid) {
  run_kill("-TERM", pid);
  std::this_thread::sleep_for(kGraceBeforeKill);
  run_kill("-KILL", pid);
}

std::expected<int, std::string> launch_client_game(const std::string& java, std::vector<std::string> args,
                                                   const std::filesystem::path& instance) {
  std::optional<supervisor::GameJob> job(supervisor::new_ownership_name());
  supervisor::ChildCommand command;
  command.program = java;
  command.args = std::move(args);
  command.working_dir = instance;
  command.stdin_mode = supervisor::Stdio::null;
  supervisor::mark_game_owner(job->name(), command);
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) {
    // Nothing was started under the name: nothing to end.
    job->released = true;
    return std::unexpected(fmt::format("Minecraft could not be started: {}", supervisor::os_error_text(child.error())));
  }
  const pid_t pid = child->handle->pid();
  job->pgid = pid;
  const std::string pid_text = std::to_string(pid);
  (void)supervisor::install_shutdown_handler([pid_text](int) { kill_client_on_signal(pid_text); });
  write_standard_output_line(json::write_compact(json::Value{{"pid", pid}}));

  auto status = child->handle->wait();
  if (!status) {
    // The game can no longer be watched: end everything it started.
    supervisor::drop_game_job(std::move(job));
    return std::unexpected(supervisor::os_error_text(status.error()));
  }
  // Whatever the game left running keeps running, as when it is started by hand.
  job->released = true;
  if (WIFSIGNALED(*status)) {
    die_like_the_game(WTERMSIG(*status));
    return 1;
  }
  return WEXITSTATUS(*status);
}

}  // namespace vantrel::game::minecraft_client
