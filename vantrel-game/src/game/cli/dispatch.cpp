#include "game/cli/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/version.hpp"
#include "game/cli/client_command.hpp"
#include "game/cli/device_command.hpp"
#include "game/cli/import_command.hpp"
#include "game/cli/minecraft_client_command.hpp"
#include "game/cli/minecraft_install_command.hpp"
#include "game/cli/modpack_requires.hpp"
#include "game/cli/standalone.hpp"
#include "game/cli/usage.hpp"
#include "game/client/desktop_open.hpp"
#include "game/host/main.hpp"
#include "game/protocol/features.hpp"
#include "game/runner/supervise_worker.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::cli {
namespace {

std::expected<void, std::string> print_line(std::string_view text) {
  if (!supervisor::write_all(1, fmt::format("{}\n", text))) {
    return std::unexpected(std::string("Standard output could not be written."));
  }
  return {};
}

std::expected<void, std::string> print_features() {
  core::json::Value names = core::json::Value::array();
  for (auto& name : protocol::feature_names()) names.push_back(std::move(name));
  return print_line(core::json::write_compact(names));
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

// The usage a command prints when -h or --help stands anywhere among its words.
std::optional<std::string_view> command_usage(std::string_view command) {
  if (is_one_of(command, {"doctor", "fetch", "launch", "probe", "verify", "stop"})) return usage_text;
  if (command == "open") return open_usage_text;
  if (command == "client") return client_usage_text;
  if (command == "import") return import_help_text;
  if (command == "device") return device_usage_text;
  if (command == "modpack-requires") return modpack_requires_usage_text;
  if (command == "minecraft-client") return minecraft_client_usage_text;
  if (command == "minecraft-install") return minecraft_install_usage_text;
  return std::nullopt;
}

// A help word wins wherever it stands, even where an option would take it as its value:
// nobody names a folder --help, and a command that went on would create or fetch things.
bool asks_for_help(std::span<const std::string> words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& word) { return word == "-h" || word == "--help"; });
}

std::expected<void, std::string> run_subcommand(const std::vector<std::string>& args) {
  if (args.empty()) return print_line(usage_text);
  const std::string& first = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());

  if (is_one_of(first, {"help", "-h", "--help"})) return print_line(usage_text);
  if (first == "--version") return print_line(core::kVersion);
  if (first == "--features") return print_features();
  if (first == "supervise") {
    if (!rest.empty())
      return std::unexpected(std::string("supervise accepts commands on stdin, not command-line options."));
    return runner::supervise_main();
  }
  if (first == "open") {
    if (rest.empty()) return std::unexpected(std::string("open needs a link or a folder to open."));
    // The target itself is refused by the opener when it looks like an option; a word
    // after it is one the command does not take.
    for (const std::string& word : std::span(rest).subspan(1)) {
      if (word.starts_with('-')) {
        return std::unexpected(fmt::format(
            "open does not take {}. A folder or file whose name begins with \"-\" is written with ./ before it.",
            word));
      }
    }
    return client::open_path_for_user(rest.front());
  }
  if (first == "device") return cli_device(rest);
  if (first == "modpack-requires") return cli_modpack_requires(rest);
  if (first == "client") return cli_client(rest);
  return std::unexpected(std::string(usage_text));
}

}  // namespace

std::expected<int, std::string> cli_main(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const std::optional<std::string_view> usage = command_usage(args.front());
    if (usage && asks_for_help(std::span(args).subspan(1))) {
      if (auto printed = print_line(*usage); !printed) return std::unexpected(std::move(printed.error()));
      return 0;
    }
  }
  if (!args.empty() && args.front() == "import") return run_import_command({args.begin() + 1, args.end()});
  // A probe or verify cut short by a signal ends with that signal's status.
  if (!args.empty() && is_one_of(args.front(), {"doctor", "fetch", "launch", "probe", "verify", "stop"})) {
    return run_standalone(args.front(), {args.begin() + 1, args.end()});
  }
  // These two end with a status of their own: the game's after a launch, 3 for a modpack
  // no launcher here installs, 1 after an install failure whose line was printed.
  if (!args.empty() && args.front() == "minecraft-client") return cli_minecraft_client({args.begin() + 1, args.end()});
  if (!args.empty() && args.front() == "minecraft-install") {
    return cli_minecraft_install({args.begin() + 1, args.end()});
  }
  // `host --detach` ends with the status of the copy it started when that copy gave up.
  if (!args.empty() && args.front() == "host") return host::host_main({args.begin() + 1, args.end()});
  if (auto done = run_subcommand(args); !done) return std::unexpected(std::move(done.error()));
  return 0;
}

}  // namespace vantrel::game::cli
