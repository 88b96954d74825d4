#include "game/cli/device_command.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "game/cli/dispatch.hpp"
#include "game/storage/storage_report.hpp"
#include "supervisor/read_file.hpp"
#include "supervisor/write_all.hpp"

namespace vantrel::game::cli {

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::expected<DeviceOptions, std::string> read_device_options(const std::vector<std::string>& args) {
  DeviceOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    std::optional<std::string>* single = nullptr;
    if (option == "--root") {
      single = &options.root;
    } else if (option == "--resources") {
      single = &options.resources;
    } else if (option == "--from") {
      single = &options.from;
    } else if (option == "--to") {
      single = &options.to;
    } else if (option != "--step") {
      return std::unexpected(fmt::format("device does not take {}.", quoted_literal(option)));
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value.", option));
    const std::string& value = args[++i];
    if (single != nullptr) {
      *single = value;
    } else {
      options.steps.push_back(value);
    }
  }
  return options;
}

namespace {

std::expected<void, std::string> device_storage(const DeviceOptions& options) {
  std::optional<std::string> mounts;
  if (auto text = supervisor::read_whole_file("/proc/self/mounts")) mounts = std::move(*text);
  std::optional<std::filesystem::path> root;
  if (options.root) root = *options.root;
  auto report = storage::storage_report(root, mounts);
  if (!report) return std::unexpected(report.error());
  if (!supervisor::write_all(1, core::json::write_compact(*report) + "\n")) {
    return std::unexpected(std::string("Standard output could not be written."));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> cli_device(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("device needs health, probe, install, storage or move."));
  const std::string& subcommand = args.front();
  auto options = read_device_options(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!options) return std::unexpected(options.error());
  if (subcommand == "storage") return device_storage(*options);
  if (subcommand == "move" || subcommand == "health") return std::unexpected(not_available_message("device " + subcommand));
  if (!options->root) return std::unexpected(std::string("--root is required."));
  if (subcommand == "probe" || subcommand == "install") {
    return std::unexpected(not_available_message("device " + subcommand));
  }
  return std::unexpected(fmt::format("device does not know {}.", quoted_literal(subcommand)));
}

}  // namespace vantrel::game::cli
