// The two ends of the minecraft-client command's launch actions: `command` shows the Java
// line with the player's access token hidden; `launch` runs the game as an owned child,
// prints its process id, passes termination signals on to it, and ends the way it ended.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "game/minecraft/client/client_launch.hpp"

namespace vantrel::game::minecraft_client {

// The player of the command's standard input: "The player must be JSON on stdin." when the
// text is not one JSON value.
[[nodiscard]] std::expected<ClientPlayer, std::string> parse_client_player(std::string_view text);

// All of standard input as the player: also "The player could not be read: {}".
[[nodiscard]] std::expected<ClientPlayer, std::string> read_client_player();

// The line as `command` prints it, the Java executable first: every occurrence of a
// non-empty token inside every argument becomes "***", so the token never shows.
[[nodiscard]] std::vector<std::string> mask_access_token(std::string_view java, const std::vector<std::string>& args,
                                                         std::string_view access_token);

// The `command` action's output: the masked line as one JSON array on standard output.
void print_client_command(std::string_view java, const std::vector<std::string>& args, std::string_view access_token);

// Sent on the signal thread for each SIGINT, SIGTERM or SIGHUP while the game runs: `kill
// -TERM`, ten seconds, then `kill -KILL` for a game still running.
void kill_client_on_signal(const std::string& pid);

// Starts the game (`java` with the arguments, in the instance folder, its input the null
// device, its output the launcher's) as an owned tree, prints {"pid": N}, and waits. Gives
// the game's exit status for the launcher to exit with; a game ended by a signal ends the
// launcher by the same signal. Fails with "Minecraft could not be started: {}" or the wait's
// error. Must run on the main thread, with no other thread of the process running.
[[nodiscard]] std::expected<int, std::string> launch_client_game(const std::string& java, std::vector<std::string> args,
                                                                 const std::filesystem::path& instance);

}  // namespace vantrel::game::minecraft_client
