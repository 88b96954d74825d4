#include "core/minecraft/client/library_path.hpp"

#include <array>

namespace vantrel::core::minecraft {

std::string library_artifact_path(std::string_view name) {
  std::string_view coordinate = name;
  std::string_view extension = "jar";
  if (const std::size_t at = name.rfind('@'); at != std::string_view::npos) {
    coordinate = name.substr(0, at);
    extension = name.substr(at + 1);
  }
  std::array<std::string_view, 4> parts{};
  std::size_t from = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t colon = coordinate.find(':', from);
    parts[i] = coordinate.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  const auto [group, artifact, version, classifier] = parts;

  std::string path(group);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  path.append("/").append(artifact).append("/").append(version).append("/");
  path.append(artifact).append("-").append(version);
  if (!classifier.empty()) path.append("-").append(classifier);
  path.append(".").append(extension);
  return path;
}

}  // namespace vantrel::core::minecraft
