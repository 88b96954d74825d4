#include "game/minecraft/client/client_mod_steps.hpp"

#include <mutex>

#include "core/json/record.hpp"
#include "game/minecraft/client/client_mod_compat.hpp"
#include "game/minecraft/client/client_modpack.hpp"
#include "game/minecraft/client/install_options.hpp"

namespace vantrel::game::minecraft_client {

namespace {

ClientModSteps built_in_client_mod_steps() {
  return ClientModSteps{
      .resolve_modpack =
          [](std::string_view modpack, const std::filesystem::path& base) {
            return open_client_modpack(modpack, base, standard_error_progress());
          },
      .install_modpack =
          [](const ClientModpack& pack, const std::filesystem::path& instance) {
            return install_client_modpack(pack, instance, standard_error_progress());
          },
      .exclude_pack_mods =
          [](const std::filesystem::path& instance, const std::vector<std::string>& names) {
            exclude_pack_mods(instance, names, standard_error_progress());
          },
      .sync_mods =
          [](const std::filesystem::path& instance, const std::vector<core::minecraft::ModFile>& mods) {
            return sync_client_mods(instance, mods, standard_error_progress());
          },
      .resolve_mods =
          [](const std::filesystem::path& instance, const std::vector<ResolvedMod>& mods, std::string_view loader,
             std::string_view game_version) {
            resolve_client_mods(instance, mods, loader, game_version, standard_error_progress());
          },
      .download_mods =
          [](const std::filesystem::path& instance, const std::vector<core::minecraft::ModFile>& mods) {
            return download_client_mods(instance, mods);
          },
  };
}

std::mutex& client_mod_steps_lock() {
  static std::mutex lock;
  return lock;
}

ClientModSteps& client_mod_steps_in_force() {
  static ClientModSteps steps = built_in_client_mod_steps();
  return steps;
}

}  // namespace

ClientModSteps client_mod_steps() {
  std::lock_guard guard(client_mod_steps_lock());
  return client_mod_steps_in_force();
}

void set_client_mod_steps(ClientModSteps steps) {
  ClientModSteps built_in = built_in_client_mod_steps();
  if (!steps.resolve_modpack) steps.resolve_modpack = std::move(built_in.resolve_modpack);
  if (!steps.install_modpack) steps.install_modpack = std::move(built_in.install_modpack);
  if (!steps.exclude_pack_mods) steps.exclude_pack_mods = std::move(built_in.exclude_pack_mods);
  if (!steps.sync_mods) steps.sync_mods = std::move(built_in.sync_mods);
  if (!steps.resolve_mods) steps.resolve_mods = std::move(built_in.resolve_mods);
  if (!steps.download_mods) steps.download_mods = std::move(built_in.download_mods);
  std::lock_guard guard(client_mod_steps_lock());
  client_mod_steps_in_force() = std::move(steps);
}

std::expected<std::vector<core::minecraft::ModFile>, std::string> read_client_mods_file(std::string_view text) {
  auto mods = core::json::read_from_text<std::vector<core::minecraft::ModFile>>(text);
  if (!mods) return std::unexpected(mods.error().text());
  return std::move(*mods);
}

}  // namespace vantrel::game::minecraft_client
