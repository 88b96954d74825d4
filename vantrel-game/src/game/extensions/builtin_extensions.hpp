// The extension objects compiled into this build, `hytale` and `palworld`: each operation
// hands over to the extension's own code (the Hytale sign-in and game session, the
// Palworld administration over its REST API) or gives the small fixed answer.
#pragma once

#include "game/extensions/game_extension.hpp"

namespace vantrel::game::extensions {

class HytaleExtension final : public GameExtension {
 public:
  [[nodiscard]] std::string_view name() const override { return "hytale"; }
  [[nodiscard]] std::expected<PreparedExtension, RunnerError> prepare(const ExtensionContext& context) const override;
  [[nodiscard]] std::expected<void, RunnerError> forget(const SignInStore& store) const override;
  [[nodiscard]] ExtensionStatus status(const SignInStore& store) const override;
  [[nodiscard]] std::expected<void, RunnerError> stop(const StopContext& context) const override;
  [[nodiscard]] std::expected<bool, RunnerError> ready(const AccessContext& context) const override;
  [[nodiscard]] std::expected<std::vector<protocol::PlayerEntry>, RunnerError> players(
      const AccessContext& context) const override;
};

class PalworldExtension final : public GameExtension {
 public:
  [[nodiscard]] std::string_view name() const override { return "palworld"; }
  [[nodiscard]] std::expected<PreparedExtension, RunnerError> prepare(const ExtensionContext& context) const override;
  [[nodiscard]] std::expected<void, RunnerError> forget(const SignInStore& store) const override;
  [[nodiscard]] ExtensionStatus status(const SignInStore& store) const override;
  [[nodiscard]] std::expected<void, RunnerError> stop(const StopContext& context) const override;
  [[nodiscard]] std::expected<bool, RunnerError> ready(const AccessContext& context) const override;
  [[nodiscard]] std::expected<std::vector<protocol::PlayerEntry>, RunnerError> players(
      const AccessContext& context) const override;
};

}  // namespace vantrel::game::extensions
