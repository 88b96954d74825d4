#include "game/runner/job/pre_start_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/engine/fetch.hpp"
#include "core/engine/validate/descriptor.hpp"
#include "supervisor/fetcher/install_records.hpp"

namespace vantrel::game::runner {

namespace {

namespace fs = std::filesystem;
using core::descriptor::HostProgram;
using core::descriptor::RuntimeSource;

RunnerError descriptor_invalid(std::string message) {
  return RunnerError{RunnerErrorCode::descriptor_invalid, std::move(message)};
}

// A regular file, links followed.
bool is_program_file(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::expected<core::descriptor::GameDescriptor, RunnerError> check_descriptor_for_host(
    core::json::Value descriptor, bool licence_accepted, std::string_view target,
    core::engine::DescriptorAuthor author) {
  if (!licence_accepted) {
    return std::unexpected(RunnerError{RunnerErrorCode::licence_not_accepted,
                                       "Accept this game's terms before downloading or starting its server."});
  }
  auto game = core::descriptor::deserialize_game_descriptor(std::move(descriptor));
  if (!game) {
    return std::unexpected(
        descriptor_invalid("This game's descriptor cannot be read. Update Vantrel Desktop and try again."));
  }

  core::engine::DescriptorReport report = core::engine::validate_descriptor(*game, author);
  if (!report.problems.empty()) {
    return std::unexpected(descriptor_invalid(fmt::format("{}", fmt::join(report.problems, " "))));
  }

  auto requires_unmet = [](const char* message) {
    return std::unexpected(RunnerError{RunnerErrorCode::requires_unmet, message});
  };
  if (std::find(game->hosts.begin(), game->hosts.end(), target) == game->hosts.end()) {
    return requires_unmet("This game cannot be hosted on this computer.");
  }
  if (target != kHostPlatform) {
    // Fetching for another computer: only sources that download the same files anywhere.
    auto entry = game->platforms.find(std::string(target));
    bool downloadable = entry != game->platforms.end() && (entry->second.runtime.source == RuntimeSource::direct ||
                                                           entry->second.runtime.source == RuntimeSource::steamcmd ||
                                                           entry->second.runtime.source == RuntimeSource::vendor);
    if (!downloadable)
      return requires_unmet("This game's server cannot be downloaded on this computer for another one.");
  }
  return std::move(*game);
}

std::expected<fs::path, RunnerError> resolve_server_folder(std::string_view folder) {
  if (folder.empty())
    return std::unexpected(RunnerError{RunnerErrorCode::spawn_failed, "Choose a folder for this server."});
  if (folder.starts_with('/')) return fs::path(folder);
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) return std::unexpected(RunnerError{RunnerErrorCode::spawn_failed, "The current folder cannot be read."});
  return current / fs::path(folder);
}

std::expected<fs::path, RunnerError> runtime_folder_for_platform(const core::descriptor::GameDescriptor& descriptor,
                                                                 std::string_view platform,
                                                                 const fs::path& runtime_root,
                                                                 std::optional<std::string_view> version) {
  // The root's bytes are passed on as they are, so that the folder named is the one given.
  auto folder = core::engine::runtime_directory(descriptor, platform, runtime_root.native(), version);
  if (!folder) return std::unexpected(descriptor_invalid(std::move(folder.error())));
  return fs::path(std::move(*folder));
}

InstallCheck check_install(const core::descriptor::Platforms& platforms, std::string_view platform,
                           const fs::path& folder) {
  InstallCheck check;
  auto entry = platforms.find(std::string(platform));
  if (entry != platforms.end()) {
    const auto& [runtime, launch] = entry->second;
    if (launch.program != HostProgram::java && !is_program_file(folder / launch.exe))
      check.missing.push_back(folder / launch.exe);
    if (runtime.source == RuntimeSource::bootstrap && runtime.bootstrap) {
      for (const std::string& produced : runtime.bootstrap->produces) {
        if (!is_program_file(folder / produced)) check.missing.push_back(folder / produced);
      }
    }
  }
  std::optional<std::string> marker = supervisor::read_build_marker(folder);
  if (!marker) check.missing.push_back(folder / supervisor::build_marker_name);
  if (entry != platforms.end() && check.missing.empty()) check.build = std::move(marker);
  return check;
}

std::optional<std::string> installed_build(const core::descriptor::Platforms& platforms, std::string_view platform,
                                           const fs::path& folder) {
  return check_install(platforms, platform, folder).build;
}

std::expected<fs::path, RunnerError> check_game_file_path(const fs::path& base, std::string_view relative) {
  // A NUL would end the name the system sees ("..\0" opens ".."), and no control
  // character belongs in a file name.
  const bool control = std::ranges::any_of(relative, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  if (control || relative.find_first_of(":\\") != std::string_view::npos) {
    return std::unexpected(descriptor_invalid("A game file must use a relative path inside its server folder."));
  }
  if (relative.starts_with('/'))
    return std::unexpected(descriptor_invalid("A game file would leave its server folder."));

  fs::path placed = base;
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(descriptor_invalid("A game file would leave its server folder."));
    placed /= fs::path(part);
    // Whatever cannot be examined is left for the write itself to fail on.
    struct stat status {};
    if (::lstat(placed.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      return std::unexpected(descriptor_invalid("A game file cannot be written through a symbolic link."));
    }
  }
  return placed;
}

}  // namespace vantrel::game::runner
