#include "game/minecraft/modpack/prune_client_only_mods.hpp"

#include "core/minecraft/modpack/client_mods_to_prune.hpp"
#include "supervisor/minecraft_fetch/folder_jars.hpp"

namespace vantrel::game::minecraft_modpack {

std::vector<std::string> prune_client_only_mods(const std::filesystem::path& mods_folder,
                                                const std::vector<std::string>& kept_client_only) {
  auto listing = supervisor::FolderListing::open(mods_folder);
  if (!listing) return {};
  std::vector<core::minecraft::ScannedModJar> jars;
  while (auto jar = supervisor::scan_mod_jars(*listing, mods_folder, kept_client_only)) jars.push_back(std::move(*jar));
  return core::minecraft::client_mods_to_prune(jars);
}

}  // namespace vantrel::game::minecraft_modpack
