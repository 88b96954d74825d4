#include "game/minecraft/client/player_options.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "core/minecraft/leading_number.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/client/atomic_part_write.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::game::minecraft_client {
namespace {

// Whether the version names its keys; nothing when it does not read as major.minor.
std::optional<bool> version_uses_named_keys(std::string_view version) {
  const std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view after = version.substr(dot + 1);
  const auto major = core::minecraft::parse_leading_number(version.substr(0, dot));
  const auto minor = core::minecraft::parse_leading_number(after.substr(0, after.find('.')));
  if (!major || !minor) return std::nullopt;
  if (*major == 0) return false;
  if (*major == 1) return *minor >= 13;
  return true;
}

}  // namespace

bool copy_player_options(const std::filesystem::path& instance, std::string_view game_version) {
  const std::filesystem::path target = instance / "options.txt";
  std::error_code unreadable;
  if (std::filesystem::exists(target, unreadable)) return false;
  const char* home = std::getenv("HOME");
  if (home == nullptr || !core::unicode::is_valid_utf8(home)) return false;
  auto text = supervisor::read_whole_file((std::filesystem::path(home) / ".minecraft" / "options.txt").string());
  if (!text || !core::unicode::is_valid_utf8(*text)) return false;

  const bool named_keys =
      text->find("key.keyboard.") != std::string::npos || text->find("key.mouse.") != std::string::npos;
  const std::optional<bool> version_named = version_uses_named_keys(game_version);
  if (version_named ? *version_named != named_keys : !named_keys) return false;

  std::string kept;
  bool first = true;
  std::string_view rest(*text);
  // A line break at the very end starts no further line.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("resourcePacks:") && !line.starts_with("incompatibleResourcePacks:")) {
      if (!first) kept.push_back('\n');
      kept.append(line);
      first = false;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return write_file_atomic_part(target, kept).has_value();
}

}  // namespace vantrel::game::minecraft_client
