#include "game/minecraft_client/client_mod_steps.hpp"

#include <mutex>

#include "core/json/record.hpp"

namespace vantrel::game::minecraft_client {

namespace {

constexpr std::string_view kClientModpacksMissing = "Modpacks cannot be installed on the client by this build yet.";
constexpr std::string_view kClientModsMissing = "Mods cannot be installed on the client by this build yet.";

ClientModSteps built_in_client_mod_steps() {
  return ClientModSteps{
      .resolve_modpack = [](std::string_view, const std::filesystem::path&)
          -> std::expected<ClientModpackInfo, std::string> { return std::unexpected(std::string(kClientModpacksMissing)); },
      .install_modpack = [](std::string_view, const std::filesystem::path&, const std::filesystem::path&)
          -> std::expected<ClientModpackInfo, std::string> { return std::unexpected(std::string(kClientModpacksMissing)); },
      .exclude_pack_mods = [](const std::filesystem::path&, const std::vector<std::string>&) {},
      .sync_mods = [](const std::filesystem::path&, const std::vector<core::minecraft::ModFile>&)
          -> std::expected<std::vector<core::minecraft::ModFile>, std::string> {
        return std::unexpected(std::string(kClientModsMissing));
      },
      .resolve_mods = [](const std::filesystem::path&, const std::vector<core::minecraft::ModFile>&, std::string_view,
                         std::string_view) {},
      .download_mods = [](const std::filesystem::path&, const std::vector<core::minecraft::ModFile>&)
          -> std::expected<void, std::string> { return std::unexpected(std::string(kClientModsMissing)); },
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
