#include "core/minecraft/server_jar_names.hpp"

#include "core/minecraft/library_path.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

bool is_safe_mod_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("\0/\\:", 4)) == std::string_view::npos;
}

void push_library_path(std::vector<std::string>& entries, const std::filesystem::path& root,
                       std::string_view coordinate) {
  const std::filesystem::path path = root / "libraries" / library_artifact_path(coordinate);
  entries.push_back(unicode::to_valid_utf8(path.native()));
}

}  // namespace vantrel::core::minecraft
