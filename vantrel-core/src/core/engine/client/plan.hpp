// The client plan: how the player's own copy of a game would be started to join a
// server (through the Steam client or the Windows shell, joining by link, arguments or
// not at all), or why it cannot be (already running, not installed, no store entry).
// Pure logic over the descriptor's client section, a snapshot of the computer and the
// server's link when there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/descriptor/client.hpp"
#include "core/engine/client/client_machine.hpp"
#include "core/engine/client/link_record.hpp"
#include "core/json/node.hpp"

namespace vantrel::core::client {

using descriptor::JoinMethod;
using descriptor::StoreKind;

// One way to start the game.
struct ClientLaunch {
  StoreKind store = StoreKind::steam;
  std::optional<std::string> program;  // the Steam client; none: the Windows shell (explorer)
  std::vector<std::string> args;
  std::string install_dir;  // where the already-running test looks
  std::optional<std::string> executable;
  JoinMethod join = JoinMethod::info;
  std::optional<std::string> join_refusal;  // why joining is not possible; join is then info

  friend bool operator==(const ClientLaunch&, const ClientLaunch&) = default;
};

struct StorePage {
  StoreKind store = StoreKind::steam;
  std::string url;

  friend bool operator==(const StorePage&, const StorePage&) = default;
};

namespace client_plan {

struct Launch {
  ClientLaunch launch;
  friend bool operator==(const Launch&, const Launch&) = default;
};
struct AlreadyRunning {
  StoreKind store = StoreKind::steam;
  std::uint32_t pid = 0;
  std::string install_dir;
  friend bool operator==(const AlreadyRunning&, const AlreadyRunning&) = default;
};
struct NotInstalled {
  std::vector<StoreKind> stores;  // the usable store kinds, Steam first
  std::vector<StorePage> pages;
  friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
};
struct NoStores {
  friend bool operator==(const NoStores&, const NoStores&) = default;
};

}  // namespace client_plan

using ClientPlan =
    std::variant<client_plan::Launch, client_plan::AlreadyRunning, client_plan::NotInstalled, client_plan::NoStores>;

// Steam: an entry with an app id other than 0. Xbox: a valid package family name and
// application id. No other kind is ever usable.
[[nodiscard]] bool has_usable_store(const descriptor::Client& client, StoreKind store);

// How the first usable entry of that kind would be started on this machine; none when
// its copy is not there.
[[nodiscard]] std::optional<ClientLaunch> launch_by_store(const descriptor::Client& client,
                                                          const ClientMachine& machine,
                                                          const std::optional<LinkRecord>& link, StoreKind store);

// The store's page of the game, for the first usable entry of that kind.
[[nodiscard]] std::optional<StorePage> store_page_url(const descriptor::Client& client, StoreKind store);

// Never fails: every shortfall is an outcome, or a join refusal inside a launch.
[[nodiscard]] ClientPlan plan_client_launch(const descriptor::Client& client, const ClientMachine& machine,
                                            const std::optional<LinkRecord>& link);

// "steam", "xbox", or "unknown" for any other kind.
[[nodiscard]] std::string_view store_kind_name(StoreKind store);

// The JSON form: "outcome" first, then the outcome's members in their fixed order.
[[nodiscard]] json::Node client_plan_node(const ClientPlan& plan);
// A launch plan's members without "outcome", as the result lines carry it.
[[nodiscard]] json::Node client_launch_node(const ClientLaunch& launch);

}  // namespace vantrel::core::client
