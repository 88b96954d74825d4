// The `start-minecraft` request: a Minecraft server started without a game descriptor.
// The request names the program, the folder, memory, console access, the files to write
// and what runs beside the server.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "game/protocol/crossplay.hpp"
#include "game/protocol/minecraft_files.hpp"
#include "game/protocol/minecraft_install.hpp"

namespace vantrel::game::protocol::command {

struct StartMinecraft {
  static constexpr std::string_view tag = "start-minecraft";

  std::string server_id{};
  std::string java_path{};  // replaced by the installed Java when `install` is given
  std::optional<std::string> jar_path{};
  std::optional<std::vector<std::string>> java_args{};  // the whole argument list before "nogui"
  std::string working_dir{};                            // the server folder; relative: to the runner's current folder
  std::optional<std::uint32_t> memory_mb{};             // both the maximum and the initial heap
  std::optional<std::uint16_t> rcon_port{};
  std::optional<std::string> rcon_password{};
  std::map<std::string, std::string> plugin_env{};  // filtered before it reaches the server
  std::optional<MinecraftFiles> files{};
  std::optional<Install> install{};
  std::optional<std::string> exe_path{};  // run instead of Java; relative: inside the server folder
  std::optional<std::string> ready_marker{};
  std::optional<Companion> companion{};
  std::optional<DemuxSpec> demux{};

  friend bool operator==(const StartMinecraft&, const StartMinecraft&) = default;
};

[[nodiscard]] core::json::Status read_value(const core::json::Node& node, StartMinecraft& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const StartMinecraft& value);

// For a start-minecraft request that does not read: the sentence naming the member at
// fault, when it is one whose forms a sender may mistake (the server settings); none
// otherwise.
[[nodiscard]] std::optional<std::string> start_minecraft_fault(const core::json::Value& request);

}  // namespace vantrel::game::protocol::command
