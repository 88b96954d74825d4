// Unpacking the tarball in which Steam publishes steamcmd, with the system's `tar`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel::supervisor {

// Runs `tar -xzf <tarball> -C <folder> --no-same-owner` and waits for it.
[[nodiscard]] std::expected<void, std::string> unpack_steamcmd_tarball(const std::filesystem::path& tarball,
                                                                       const std::filesystem::path& folder);

}  // namespace vantrel::supervisor
