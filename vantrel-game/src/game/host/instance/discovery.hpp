// The host's discovery record, host.json in the host folder: where applications find the
// running host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel::game::host {

struct Discovery {
  std::string endpoint;  // full path of host.sock
  std::uint32_t pid = 0;
  std::string build;  // first 12 hexadecimal digits of the program's SHA-256

  friend bool operator==(const Discovery&, const Discovery&) = default;
};

// The record as host.json holds it: two-space indentation, members in field order, no
// line feed after the closing brace.
[[nodiscard]] std::string discovery_text(const Discovery& record);

// host.json of the folder, or nothing when it is missing, not a regular file (a link there
// is not followed) or not a JSON object with the three members (each once, of its type;
// other members are ignored).
[[nodiscard]] std::optional<Discovery> read_discovery(const std::filesystem::path& folder);

// Replaces host.json whole (through a temporary beside it and a rename), never writing
// through a link at its name. Error: "The host could not record where it listens:
// {reason}", the reason naming a folder found at host.json.
[[nodiscard]] std::expected<void, std::string> write_discovery(const std::filesystem::path& folder,
                                                               const Discovery& record);

// Removes host.json only while it names `pid`; errors are ignored.
void remove_discovery_if_ours(const std::filesystem::path& folder, std::uint32_t pid);

}  // namespace vantrel::game::host
