// After a modpack's mods are in place: the client-side mods in the server's mods folder
// that cannot work there because a mod they require is not installed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::game::minecraft_modpack {

// The file names to delete, in the order they were picked. `kept_client_only` names the
// client-only mods the plan kept (exact names). Every jar is read whole, once; a folder
// that cannot be listed gives none. Nothing is deleted here.
[[nodiscard]] std::vector<std::string> prune_client_only_mods(const std::filesystem::path& mods_folder,
                                                              const std::vector<std::string>& kept_client_only);

}  // namespace vantrel::game::minecraft_modpack
