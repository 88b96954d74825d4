// The standalone runs: doctor, fetch, launch, probe, verify and stop, one game server of
// one descriptor in the foreground, without the desktop application or the host.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::game::cli {

// The options of all six subcommands, as given (defaults are settled later).
struct StandaloneOptions {
  std::optional<std::string> descriptor;  // the positional argument
  bool accept_licence = false;
  bool json = false;
  bool runtime_fetched = false;
  std::optional<std::string> runtime_root;
  std::optional<std::string> runtime_version;
  std::optional<std::string> java;
  std::optional<std::string> target;
  std::optional<std::string> server_id;
  std::optional<std::string> server_dir;
  std::optional<std::string> server_name;
  std::optional<std::string> settings_file;
  std::optional<std::string> secrets_file;
  std::optional<std::string> import_folder;
  std::optional<std::string> observe_seconds;
  std::optional<std::string> evidence;
};

// -h and --help never reach it: the dispatcher answers them first.
[[nodiscard]] std::expected<StandaloneOptions, std::string> parse_standalone_options(
    const std::vector<std::string>& args);

// Runs `subcommand` (one of the six) with the arguments after it. The exit status: 0, or
// 128 and the signal's number for a probe or verify that a signal cut short (130 after
// Ctrl-C, 143 after SIGTERM), whose sentence is then already on standard error. Error:
// the message for standard error (status 1).
[[nodiscard]] std::expected<int, std::string> run_standalone(std::string_view subcommand,
                                                             const std::vector<std::string>& args);

// The claim of a launch, probe or verify on its server folder.
struct OwnershipRecord {
  std::filesystem::path server_dir;
  std::string token;  // the content of .vantrel-runner.lock
};

inline constexpr std::string_view kRunnerLockFile = ".vantrel-runner.lock";
inline constexpr std::string_view kStopFile = ".vantrel-stop";

// "<pid>:SystemTime { tv_sec: <s>, tv_nsec: <ns> }" for the wall-clock time given.
[[nodiscard]] std::string ownership_token(long pid, long long seconds, long nanoseconds);

// Creates the folder and, exclusively, its lock file holding a fresh token.
[[nodiscard]] std::expected<OwnershipRecord, std::string> take_runner_ownership(
    const std::filesystem::path& server_dir);
// Removes the stop file, then the lock file; failures are ignored.
void release_runner_ownership(const OwnershipRecord& record);
// The stop file holds exactly this run's token.
[[nodiscard]] bool stop_requested(const OwnershipRecord& record);

// Parses "+"/digits seconds, at most one day.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_observe_seconds(std::string_view text);

}  // namespace vantrel::game::cli
