#include "game/cli/client_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/engine/client/client_machine.hpp"
#include "core/engine/client/link_record.hpp"
#include "core/engine/client/plan.hpp"
#include "game/cli/descriptor_argument.hpp"
#include "game/client/client_event.hpp"
#include "game/client/launch_client.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::cli {

const std::string_view client_usage_text =
    R"(vantrel-game client launch <game.json or slug> [options]
vantrel-game client plan <game.json or slug> [options]

launch starts your own copy of the game from Steam or Xbox Game Pass (Steam
first when both are installed), and waits for it to appear. plan says what
launch would do (which copy, or that none is installed, or that one is
already running) and starts nothing.

Options:
  --link-file <json>        The server's link as the API returned it, for a game
                            that joins by link (client.stores[].join "url")
  --timeout-seconds <n>     How long to wait for the game (default 120)
  --json                    One JSON line for the plan, one for the result)";

namespace {

constexpr std::uint32_t kClientDefaultTimeout = 120;
constexpr std::uint32_t kClientLongestTimeout = 900;

std::expected<void, std::string> print_client_usage() {
  if (!supervisor::write_all(1, fmt::format("{}\n", client_usage_text))) {
    return std::unexpected(std::string("Standard output could not be written."));
  }
  return {};
}

// An optional "+", then decimal digits, from 1 to 900.
std::optional<std::uint32_t> client_timeout_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kClientLongestTimeout) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

struct ClientArguments {
  std::optional<std::string> descriptor;
  std::optional<std::string> link_file;
  std::optional<std::string> timeout;
  bool json = false;
};

std::expected<ClientArguments, std::string> read_client_arguments(const std::vector<std::string>& args) {
  ClientArguments read;
  for (std::size_t at = 1; at < args.size(); ++at) {
    const std::string& word = args[at];
    if (word == "--json") {
      read.json = true;
      continue;
    }
    if (word == "--link-file" || word == "--timeout-seconds") {
      std::optional<std::string>& slot = word == "--link-file" ? read.link_file : read.timeout;
      if (at + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value.", word));
      if (slot) return std::unexpected(fmt::format("{} was supplied twice.", word));
      slot = args[++at];
      continue;
    }
    if (word.starts_with('-') || read.descriptor) return std::unexpected(fmt::format("Unknown argument: {}", word));
    read.descriptor = word;
  }
  return read;
}

}  // namespace

std::expected<void, std::string> cli_client(const std::vector<std::string>& args) {
  if (args.empty()) return print_client_usage();
  const std::string& mode = args.front();
  if (mode != "plan" && mode != "launch") {
    return std::unexpected(fmt::format("Unknown client command: {}\n\n{}", mode, client_usage_text));
  }
  auto read = read_client_arguments(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->descriptor) return std::unexpected(std::string("Choose a game descriptor or slug."));

  auto descriptor = load_descriptor_arg(*read->descriptor);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  std::optional<core::client::LinkRecord> link;
  if (read->link_file) {
    auto document = read_json_file(*read->link_file);
    if (!document) return std::unexpected(std::move(document.error()));
    link = core::client::read_link_forward_ports(descriptor->ports, *document);
  }
  std::uint32_t timeout = kClientDefaultTimeout;
  if (read->timeout) {
    const std::optional<std::uint32_t> seconds = client_timeout_seconds(*read->timeout);
    if (!seconds) return std::unexpected(std::string("--timeout-seconds is a whole number from 1 to 900."));
    timeout = *seconds;
  }

  if (mode == "plan") {
    const core::client::ClientPlan plan = core::client::plan_client_launch(
        descriptor->client, core::client::list_store_apps(descriptor->client.stores), link);
    if (read->json) return client::write_client_event(client::client_outcome::Planned{plan});
    auto pretty = client::write_client_plan_pretty(plan);
    if (!pretty) return std::unexpected(std::move(pretty.error()));
    if (!supervisor::write_all(1, *pretty + "\n")) {
      return std::unexpected(std::string("Standard output could not be written."));
    }
    return {};
  }

  const client::ClientOutcome outcome = client::launch_store_client(*descriptor, link, timeout, read->json);
  if (!read->json) return client::client_launch(*descriptor, outcome);
  // The desktop application reads the lines; whatever the outcome, the command did its part.
  if (client::has_result_line(outcome)) (void)client::write_client_event(outcome);
  return {};
}

}  // namespace vantrel::game::cli
