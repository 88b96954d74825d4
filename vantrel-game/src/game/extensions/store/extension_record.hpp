// A server's own extension record (".vantrel/extensions/<name>.json" in its folder): a
// small JSON object in which an extension remembers a choice made for that server. It is
// not sealed and has no lock: only that server's start writes it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "core/json/value.hpp"
#include "game/runner/runner_error.hpp"

namespace vantrel::game::extensions {

// The file's one JSON value (white space may follow it); none when it cannot be read or
// parsed, silently.
[[nodiscard]] std::optional<core::json::Value> read_extension_sign_in_file(const std::filesystem::path& path);

// Pretty JSON with two-space indentation, written atomically, owner-only. Error: the
// sign-in save error.
[[nodiscard]] std::expected<void, runner::RunnerError> save_extension_sign_in_file(const std::filesystem::path& path,
                                                                                   const core::json::Value& value);

}  // namespace vantrel::game::extensions
