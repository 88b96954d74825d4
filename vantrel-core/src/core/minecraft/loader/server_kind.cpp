#include "core/minecraft/loader/server_kind.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::array<std::pair<ServerKind, std::string_view>, 6> kServerKindWords{{
    {ServerKind::vanilla, "vanilla"},
    {ServerKind::paper, "paper"},
    {ServerKind::fabric, "fabric"},
    {ServerKind::quilt, "quilt"},
    {ServerKind::neoforge, "neoforge"},
    {ServerKind::forge, "forge"},
}};

}  // namespace

std::string_view server_kind_word(ServerKind kind) {
  for (const auto& [k, word] : kServerKindWords) {
    if (k == kind) return word;
  }
  return "vanilla";
}

std::expected<ServerKind, std::string> server_kind_from_name(const std::optional<std::string>& name) {
  if (!name) return ServerKind::vanilla;
  const std::string_view trimmed = unicode::trim_white_space(*name);
  if (trimmed.empty()) return ServerKind::vanilla;
  const std::string word = unicode::to_ascii_lower(trimmed);
  for (const auto& [kind, kind_word] : kServerKindWords) {
    if (word == kind_word) return kind;
  }
  if (word == "spigot" || word == "bukkit") {
    return std::unexpected(fmt::format(
        "This app cannot host {} servers on a phone: they are compiled on the device by BuildTools, which needs a "
        "full JDK. Paper runs {} plugins and works here.",
        word, word));
  }
  return std::unexpected(fmt::format(
      "This app cannot host {} servers on this device. Vanilla, Paper, Fabric, Quilt, NeoForge and Forge all work, "
      "and Paper runs Bukkit and Spigot plugins.",
      word));
}

}  // namespace vantrel::core::minecraft
