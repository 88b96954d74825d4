#include "game/cli/current_folder.hpp"

#include <system_error>

namespace vantrel::game::cli {

std::filesystem::path from_current_folder(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  std::error_code error;
  std::filesystem::path whole = std::filesystem::absolute(path, error);
  return error ? path : whole;
}

}  // namespace vantrel::game::cli
