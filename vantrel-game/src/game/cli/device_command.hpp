// `vantrel-game device <subcommand> [options]`: the installation's health, install steps,
// storage and moves, each result one compact JSON line on standard output.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::game::cli {

struct DeviceOptions {
  std::optional<std::string> root;
  std::optional<std::string> resources;
  std::vector<std::string> steps;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

// The usage, printed for -h or --help among the words; without a final newline.
extern const std::string_view device_usage_text;

// The arguments after "device". Success, or the message for standard error (status 1).
[[nodiscard]] std::expected<void, std::string> cli_device(const std::vector<std::string>& args);

// The options after the subcommand, or the message for the first argument that does
// not read.
[[nodiscard]] std::expected<DeviceOptions, std::string> read_device_options(const std::vector<std::string>& args);

}  // namespace vantrel::game::cli
