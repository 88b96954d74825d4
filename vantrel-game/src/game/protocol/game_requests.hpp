// The two requests that run a game described by its descriptor: `fetch` downloads the
// game's server software into the runtime folder, `start` prepares a server folder and
// starts the server (fetching first unless told the runtime is in place).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/box.hpp"
#include "core/json/record.hpp"

namespace vantrel::game::protocol::command {

struct Fetch {
  static constexpr std::string_view tag = "fetch";

  std::string server_id{};
  core::json::Box descriptor{};  // the content of a game.json
  std::string runtime_root{};
  bool licence_accepted = false;
  std::optional<std::string> runtime_version{};  // none: the vendor's current release
  std::optional<std::string> java_path{};
  std::optional<std::string> target{};  // the platform to fetch for; none: "linux-x64"

  friend bool operator==(const Fetch&, const Fetch&) = default;
};

struct Start {
  static constexpr std::string_view tag = "start";

  std::string server_id{};
  core::json::Box descriptor{};
  std::string server_dir{};  // relative: to the runner's current folder
  std::string runtime_root{};
  std::string server_name{};                          // the {serverName} placeholder
  std::map<std::string, core::json::Box> settings{};  // setting values by key, kept as sent
  std::map<std::string, std::string> secrets{};
  std::optional<std::string> bind_address{};  // must be "127.0.0.1" when given
  bool licence_accepted = false;
  std::optional<std::string> runtime_version{};
  std::optional<std::string> java_path{};
  std::optional<std::string> import_folder{};  // a world staged by `import`, for a server with none yet
  bool runtime_fetched = false;                // true: never fetch, start from what the runtime folder holds

  friend bool operator==(const Start&, const Start&) = default;
};

[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Fetch& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Fetch& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Start& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Start& value);

}  // namespace vantrel::game::protocol::command
