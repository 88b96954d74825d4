#include "game/host/private_config_file.hpp"

#include "supervisor/files/write_file.hpp"

namespace vantrel::game::host {

std::expected<void, int> write_private_config_file(const std::filesystem::path& path, std::string_view contents) {
  return supervisor::write_file_atomically(path, contents, {supervisor::FileModeRule::exactly, 0600});
}

}  // namespace vantrel::game::host
