#include "game/extensions/builtin_extensions.hpp"

#include "game/extensions/hytale/hytale_sign_in.hpp"
#include "game/extensions/hytale/hytale_store.hpp"
#include "game/extensions/palworld/palworld_admin.hpp"

namespace vantrel::game::extensions {

// Hytale: the host signs in with the vendor and opens a game session before the server
// starts; the sign-in is kept in the extension's store between runs.
std::expected<PreparedExtension, RunnerError> HytaleExtension::prepare(const ExtensionContext& context) const {
  return hytale::hytale_prepare(context);
}

std::expected<void, RunnerError> HytaleExtension::forget(const SignInStore& store) const {
  return hytale::hytale_forget(store);
}

ExtensionStatus HytaleExtension::status(const SignInStore& store) const { return hytale::hytale_status(store); }

std::expected<void, RunnerError> HytaleExtension::stop(const StopContext& /*context*/) const {
  return std::unexpected(
      RunnerError{runner::RunnerErrorCode::extension_failed, "This game's extension cannot stop a server."});
}

std::expected<bool, RunnerError> HytaleExtension::ready(const AccessContext& /*context*/) const { return false; }

std::expected<std::vector<protocol::PlayerEntry>, RunnerError> HytaleExtension::players(
    const AccessContext& /*context*/) const {
  return std::unexpected(
      RunnerError{runner::RunnerErrorCode::extension_failed, "This game's extension cannot say who is playing."});
}

// Palworld needs no sign-in: no outputs and nothing to watch.
std::expected<PreparedExtension, RunnerError> PalworldExtension::prepare(const ExtensionContext& /*context*/) const {
  return PreparedExtension{.outputs = {}, .watcher = std::make_unique<IdleWatcher>()};
}

std::expected<void, RunnerError> PalworldExtension::forget(const SignInStore& /*store*/) const { return {}; }

ExtensionStatus PalworldExtension::status(const SignInStore& /*store*/) const { return {}; }

// The server's REST administration API: the clean stop, readiness and who is playing.
std::expected<void, RunnerError> PalworldExtension::stop(const StopContext& context) const {
  return palworld::palworld_stop(context);
}

std::expected<bool, RunnerError> PalworldExtension::ready(const AccessContext& context) const {
  return palworld::palworld_ready(context);
}

std::expected<std::vector<protocol::PlayerEntry>, RunnerError> PalworldExtension::players(
    const AccessContext& context) const {
  return palworld::palworld_players(context);
}

}  // namespace vantrel::game::extensions
