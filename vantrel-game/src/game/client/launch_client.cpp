#include "game/client/launch_client.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "game/client/client_event.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::client {

namespace {

using core::client::ClientLaunch;
using core::client::StoreKind;

// Steam and the Windows shell exist only on Windows; the refusal names what is missing.
// The outcome is built in place: GCC 12 reports a copy out of bounds, which does not
// happen, when a finished refusal is moved into the outcome.
ClientOutcome start_client_launch(const ClientLaunch& launch) {
  ClientOutcome outcome(std::in_place_type<client_outcome::Failed>);
  auto& failed = std::get<client_outcome::Failed>(outcome);
  failed.launch = launch;
  failed.message = std::string(launch.program ? "Starting a game from Steam or Game Pass works only on Windows."
                                              : "Vantrel could not find Windows' own folder to start the game from.");
  return outcome;
}

std::string_view game_name(const core::descriptor::GameDescriptor& descriptor) {
  return descriptor.name.empty() ? std::string_view(descriptor.id) : std::string_view(descriptor.name);
}

}  // namespace

std::string_view store_display_name(StoreKind store) {
  switch (store) {
    case StoreKind::steam: return "Steam";
    case StoreKind::xbox: return "Xbox";
    case StoreKind::other: break;
  }
  return "the store";
}

ClientOutcome launch_store_client(const core::descriptor::GameDescriptor& descriptor,
                                  const std::optional<core::client::LinkRecord>& link,
                                  std::uint32_t /*timeout_seconds*/, bool json,
                                  const core::client::ClientMachine& machine) {
  core::client::ClientPlan plan = core::client::plan_client_launch(descriptor.client, machine, link);
  // The plan goes out before anything is started; a standard output nobody reads has
  // no one to tell.
  if (json) (void)write_client_event(client_outcome::Planned{plan});
  const auto* launch = std::get_if<core::client::client_plan::Launch>(&plan);
  if (launch == nullptr) return client_outcome::Planned{std::move(plan)};
  return start_client_launch(launch->launch);
}

ClientOutcome launch_store_client(const core::descriptor::GameDescriptor& descriptor,
                                  const std::optional<core::client::LinkRecord>& link, std::uint32_t timeout_seconds,
                                  bool json) {
  return launch_store_client(descriptor, link, timeout_seconds, json,
                             core::client::list_store_apps(descriptor.client.stores));
}

bool has_result_line(const ClientOutcome& outcome) { return !std::holds_alternative<client_outcome::Planned>(outcome); }

std::expected<void, std::string> client_launch(const core::descriptor::GameDescriptor& descriptor,
                                               const ClientOutcome& outcome) {
  const std::string_view name = game_name(descriptor);
  if (const auto* started = std::get_if<client_outcome::Started>(&outcome)) {
    std::string text = fmt::format("{} started (process {}) from {}.\n", name, started->pid,
                                   store_display_name(started->launch.store));
    if (started->launch.join_refusal) text += *started->launch.join_refusal + "\n";
    if (!supervisor::write_all(1, text)) return std::unexpected(std::string("Standard output could not be written."));
    return {};
  }
  if (const auto* not_started = std::get_if<client_outcome::NotStarted>(&outcome)) {
    const std::string_view store = store_display_name(not_started->launch.store);
    return std::unexpected(fmt::format("{} didn't appear in time. {} may still be starting it.", name, store));
  }
  if (const auto* failed = std::get_if<client_outcome::Failed>(&outcome)) return std::unexpected(failed->message);

  const core::client::ClientPlan& plan = std::get<client_outcome::Planned>(outcome).plan;
  if (const auto* running = std::get_if<core::client::client_plan::AlreadyRunning>(&plan)) {
    return std::unexpected(fmt::format(
        "{} is already running (process {}, from {}). If you can't see it, close it in Task Manager and try again.",
        name, running->pid, running->install_dir));
  }
  if (const auto* missing = std::get_if<core::client::client_plan::NotInstalled>(&plan)) {
    std::string stores;
    for (StoreKind store : missing->stores) {
      if (!stores.empty()) stores += " or ";
      stores += core::client::store_kind_name(store);
    }
    return std::unexpected(fmt::format("{} isn't installed from {}.", name, stores));
  }
  // No store entry to start from (a launch plan is always started, never only planned).
  return std::unexpected(fmt::format("Vantrel can't start {} for you.", name));
}

}  // namespace vantrel::game::client
