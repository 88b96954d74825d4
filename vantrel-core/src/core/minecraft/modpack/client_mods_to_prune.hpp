// Which client-side mods in a server's mods folder cannot work there: a jar that is listed
// as a client-only mod the plan kept, or whose own metadata says it belongs to the client,
// and that requires a mod no jar in the folder provides. Pruning one takes its id away, so
// the mods that need it follow, until nothing changes.
#pragma once

#include <string>
#include <vector>

#include "core/minecraft/modjar.hpp"

namespace vantrel::core::minecraft {

// The file names to prune, in the order they were picked, each once. Ids are compared in
// ASCII lower case.
[[nodiscard]] std::vector<std::string> client_mods_to_prune(const std::vector<ScannedModJar>& jars);

}  // namespace vantrel::core::minecraft
