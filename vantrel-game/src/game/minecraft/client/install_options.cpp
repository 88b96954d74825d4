#include "game/minecraft/client/install_options.hpp"

#include <cstdlib>

#include "core/unicode.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_client {

ProgressContext standard_error_progress() {
  return [](std::string_view line) { write_standard_error_line(line); };
}

std::string launcher_meta_base_url() {
  if (const char* set = std::getenv("MODRINTH_LAUNCHER_META_URL"); set && core::unicode::is_valid_utf8(set)) {
    std::string address(set);
    while (address.ends_with('/')) address.pop_back();
    return address;
  }
  return supervisor::minecraft_vendors().modrinth_launcher_meta.address;
}

}  // namespace vantrel::game::minecraft_client
