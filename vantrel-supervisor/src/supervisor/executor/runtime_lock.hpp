// The runtime lock: an exclusive flock on a file in the runtime folder, held by
// one run (in this process or another) for as long as the run keeps the file
// open.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

// Held while it lives.
struct RuntimeLock {
  unique_fd file;
};

// Takes the lock without waiting. Errors: "The runtime lock cannot be a link.",
// "The runtime lock {} is not a regular file." (a named pipe or a device at its
// name), "This runtime is in use or its lock cannot be opened.", "This runtime is
// in use.".
[[nodiscard]] std::expected<RuntimeLock, std::string> lock_runtime(const std::filesystem::path& path);

}  // namespace vantrel::supervisor
