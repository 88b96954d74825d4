#include "core/minecraft/modpack/modpack_requirements.hpp"

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

// The segments of a launch-file check: trailing spaces and dots dropped, ASCII lower case.
std::vector<std::string> launch_check_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '.')) piece.remove_suffix(1);
    segments.push_back(unicode::to_ascii_lower(piece));
  }
  return segments;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_short_name_marker(std::string_view segment) {
  for (std::size_t i = 0; i + 1 < segment.size(); ++i) {
    if (segment[i] == '~' && is_ascii_digit(segment[i + 1])) return true;
  }
  return false;
}

}  // namespace

std::expected<ModpackLoaderInfo, std::string> modpack_loader_from_dependencies(const json::Value& index) {
  const json::Value* dependencies = json::find_object(index, "dependencies");
  if (dependencies == nullptr) return std::unexpected("the modpack manifest names no dependencies");
  const std::string* minecraft = json::find_string(*dependencies, "minecraft");
  if (minecraft == nullptr) return std::unexpected("the modpack manifest names no Minecraft version");

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLoaderKeys{{
      {"neoforge", "neoforge"},
      {"forge", "forge"},
      {"quilt-loader", "quilt"},
      {"fabric-loader", "fabric"},
  }};
  for (const auto& [key, loader] : kLoaderKeys) {
    if (const std::string* build = json::find_string(*dependencies, key)) {
      return ModpackLoaderInfo{std::string(loader), *minecraft, *build};
    }
  }
  return ModpackLoaderInfo{"fabric", *minecraft, std::nullopt};
}

bool is_server_launch_file(std::string_view path) {
  const std::vector<std::string> segments = launch_check_segments(path);
  if (segments.empty()) return false;
  for (const std::string& segment : segments) {
    if (segment.empty() || segment.find(':') != std::string::npos) return true;
  }
  const std::string& first = segments.front();
  if (has_short_name_marker(first)) return true;

  std::string joined;
  for (const std::string& segment : segments) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  for (std::string_view launch : {"run.sh", "run.bat", "eula.txt", "server.jar", "user_jvm_args.txt"}) {
    if (joined == launch) return true;
  }
  if (first == "versions" || first == "libraries" || is_program_record_path(path)) return true;
  return segments.size() == 1 && first.size() >= 4 && first.ends_with(".jar");
}

bool is_program_record_path(std::string_view path) {
  const std::vector<std::string> segments = launch_check_segments(path);
  return !segments.empty() && segments.front().starts_with(".vantrel");
}

}  // namespace vantrel::core::minecraft
