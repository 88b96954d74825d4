// Starting the player's own copy of a game from its store, and the sentences the client
// command ends with. Steam and the Microsoft Store copies live on Windows only: on this
// platform every planned start is refused with the reason.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/client/link_record.hpp"
#include "core/engine/client/plan.hpp"
#include "game/client/client_event.hpp"

namespace vantrel::game::client {

namespace client_outcome {

// The plan was not `launch`: nothing was started.
struct Planned {
  core::client::ClientPlan plan;
};
struct Started {
  core::client::ClientLaunch launch;
  std::uint32_t pid = 0;
};
// The program ran, but the game did not appear within the time limit.
struct NotStarted {
  core::client::ClientLaunch launch;
};
struct Failed {
  core::client::ClientLaunch launch;
  std::string message;
};

}  // namespace client_outcome

using ClientOutcome =
    std::variant<client_outcome::Planned, client_outcome::Started, client_outcome::NotStarted, client_outcome::Failed>;

// Plans against `machine`, writes the `client-plan` line first when `json` is set, then
// starts the planned launch and writes its result line. The time limit bounds the wait
// for the game's process.
[[nodiscard]] ClientOutcome launch_store_client(const core::descriptor::GameDescriptor& descriptor,
                                                const std::optional<core::client::LinkRecord>& link,
                                                std::uint32_t timeout_seconds, bool json,
                                                const core::client::ClientMachine& machine);

// The same on this computer's own snapshot.
[[nodiscard]] ClientOutcome launch_store_client(const core::descriptor::GameDescriptor& descriptor,
                                                const std::optional<core::client::LinkRecord>& link,
                                                std::uint32_t timeout_seconds, bool json);

// The result line of an outcome for the desktop application; none for `planned`, whose
// plan line says it all.
[[nodiscard]] std::optional<ClientEvent> client_outcome_event(const ClientOutcome& outcome);

// For a person: prints the started sentence (and a join refusal after it) and succeeds;
// every other outcome is the error sentence.
[[nodiscard]] std::expected<void, std::string> client_launch(const core::descriptor::GameDescriptor& descriptor,
                                                             const ClientOutcome& outcome);

// "Steam", "Xbox", or "the store".
[[nodiscard]] std::string_view store_display_name(core::client::StoreKind store);

}  // namespace vantrel::game::client
