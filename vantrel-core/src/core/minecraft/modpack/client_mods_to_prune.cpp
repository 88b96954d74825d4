#include "core/minecraft/modpack/client_mods_to_prune.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

std::vector<std::string> client_mods_to_prune(const std::vector<ScannedModJar>& jars) {
  std::vector<std::string> available;
  for (const ScannedModJar& jar : jars) {
    if (jar.info.mod_id) available.push_back(unicode::to_ascii_lower(*jar.info.mod_id));
  }
  auto provided = [&](const std::string& id) {
    return std::find(available.begin(), available.end(), id) != available.end();
  };

  std::vector<std::string> picked;
  bool picked_in_pass = true;
  while (picked_in_pass) {
    picked_in_pass = false;
    for (const ScannedModJar& jar : jars) {
      if (std::find(picked.begin(), picked.end(), jar.file_name) != picked.end()) continue;
      if (!jar.listed && jar.info.side != ModSide::client) continue;
      const bool needs_missing_mod =
          std::any_of(jar.info.dependencies.begin(), jar.info.dependencies.end(),
                      [&](const std::string& dependency) { return !provided(unicode::to_ascii_lower(dependency)); });
      if (!needs_missing_mod) continue;
      picked.push_back(jar.file_name);
      picked_in_pass = true;
      if (jar.info.mod_id) std::erase(available, unicode::to_ascii_lower(*jar.info.mod_id));
    }
  }
  return picked;
}

}  // namespace vantrel::core::minecraft
