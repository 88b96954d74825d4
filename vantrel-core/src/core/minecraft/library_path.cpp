#include "core/minecraft/library_path.hpp"

#include <array>

namespace vantrel::core::minecraft {

std::string library_artifact_path(std::string_view name) {
  std::string_view coordinate = name;
  std::string_view extension = "jar";
  if (std::size_t at = name.rfind('@'); at != std::string_view::npos) {
    coordinate = name.substr(0, at);
    extension = name.substr(at + 1);
  }

  // group, artifact, version, classifier
  std::array<std::string_view, 4> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < parts.size()) {
    std::size_t colon = coordinate.find(':', start);
    parts[count++] = coordinate.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const auto& [group, artifact, version, classifier] = parts;

  std::string path;
  path.reserve(name.size() * 2 + 8);
  for (char c : group) path.push_back(c == '.' ? '/' : c);
  path.append("/").append(artifact).append("/").append(version).append("/");
  path.append(artifact).append("-").append(version);
  if (!classifier.empty()) path.append("-").append(classifier);
  path.append(".").append(extension);
  return path;
}

std::string join_platform_path(std::string_view folder, std::string_view relative,
                               std::string_view classpath_separator) {
  const char separator = classpath_separator == ";" ? '\\' : '/';
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  std::string joined;
  joined.reserve(folder.size() + 1 + relative.size());
  joined.append(folder);
  joined.push_back(separator);
  for (char c : relative) joined.push_back(c == '/' || c == '\\' ? separator : c);
  return joined;
}

std::string library_key(std::string_view name) {
  std::size_t first = name.find(':');
  if (first == std::string_view::npos) return std::string(name);
  std::size_t second = name.find(':', first + 1);
  return std::string(name.substr(0, second));
}

}  // namespace vantrel::core::minecraft
