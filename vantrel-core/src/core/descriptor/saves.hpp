// Where a game keeps its saved games, and the save folders that live in each server's
// own folder although the game writes them under the shared runtime folder.
#pragma once

#include <string>
#include <vector>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

// A save folder of the runtime folder linked to one in the server folder.
struct Mount {
  std::string runtime;  // relative to the runtime folder
  std::string server;   // relative to the server folder

  friend bool operator==(const Mount&, const Mount&) = default;
};

struct Saves {
  std::vector<std::string> paths;     // relative to the server folder
  std::vector<std::string> excludes;  // held, never read
  std::vector<Mount> mounts;

  friend bool operator==(const Saves&, const Saves&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, Mount& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Saves& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Mount& value);
void write_value(json::Node& out, const Saves& value);

// Appends the mount as compact JSON, `runtime` first: {"runtime":"…","server":"…"}.
void serialize_save_mount(const Mount& mount, std::string& out);

}  // namespace vantrel::core::descriptor
