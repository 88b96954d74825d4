// The host's listening socket, host.sock in the host folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

struct HostSocket {
  supervisor::unique_fd socket;
  std::string endpoint;  // the socket's path as text
};

// A stale host.sock is removed first; the new one listens with the system's largest
// backlog and is the user's alone (0600). Error: "The Vantrel host could not listen at
// {path}: {reason}".
[[nodiscard]] std::expected<HostSocket, std::string> host_listen(const std::filesystem::path& folder);

}  // namespace vantrel::game::host
