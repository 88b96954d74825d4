// Running a game vendor's own downloader program: a command-line tool that signs the
// player in to the vendor's service and writes the server files into an archive. Its
// output becomes progress, and a sign-in link and code in it become sign-in reports.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "supervisor/fetcher/fetch_request.hpp"

namespace vantrel::supervisor {

// The most recent output lines a run keeps.
inline constexpr std::size_t downloader_kept_lines = 200;

// Each text with every "{output}" replaced by the output path, then every
// "{credentials}" by the credentials path.
[[nodiscard]] std::vector<std::string> fill_command_template(std::span<const std::string> command_template,
                                                             const std::filesystem::path& output,
                                                             const std::filesystem::path& credentials);

// Runs the program in `working_folder` with standard input on the null device and
// blocks until it has ended. Gives the last output lines (at most 200, oldest first).
// A stop request or a question about terms kills it first. The program is a plain
// child: no group, no death signal, no ownership marker.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> run_game_downloader(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& working_folder, const std::optional<core::descriptor::SignIn>& markers,
    const FetchRequest& request);

}  // namespace vantrel::supervisor
