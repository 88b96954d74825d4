// Starting the player's own copy of a game from its store, and the sentences the client
// command ends with. Steam and the Microsoft Store copies live on Windows only: on this
// platform every planned start is refused with the reason.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/client/link_record.hpp"
#include "core/engine/client/plan.hpp"
#include "game/client/client_outcome.hpp"

namespace vantrel::game::client {

// Plans against `machine`, writes the `client-plan` line first when `json` is set, then
// starts the planned launch and gives what came of it (the caller writes its result line).
// The time limit bounds the wait for the game's process.
[[nodiscard]] ClientOutcome launch_store_client(const core::descriptor::GameDescriptor& descriptor,
                                                const std::optional<core::client::LinkRecord>& link,
                                                std::uint32_t timeout_seconds, bool json,
                                                const core::client::ClientMachine& machine);

// The same on this computer's own snapshot.
[[nodiscard]] ClientOutcome launch_store_client(const core::descriptor::GameDescriptor& descriptor,
                                                const std::optional<core::client::LinkRecord>& link,
                                                std::uint32_t timeout_seconds, bool json);

// Whether the outcome has a result line for the desktop application after the plan line;
// `planned` has none, its plan line says it all.
[[nodiscard]] bool has_result_line(const ClientOutcome& outcome);

// For a person: prints the started sentence (and a join refusal after it) and succeeds;
// every other outcome is the error sentence.
[[nodiscard]] std::expected<void, std::string> client_launch(const core::descriptor::GameDescriptor& descriptor,
                                                             const ClientOutcome& outcome);

// "Steam", "Xbox", or "the store".
[[nodiscard]] std::string_view store_display_name(core::client::StoreKind store);

}  // namespace vantrel::game::client
