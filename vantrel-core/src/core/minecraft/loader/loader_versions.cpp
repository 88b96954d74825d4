#include "core/minecraft/loader/loader_versions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/text/percent_encode.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

// Every maximal run of ASCII digits as a number; a run too large for 64 bits is left out.
std::vector<std::uint64_t> loader_version_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t number = 0;
    bool fits = true;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      if (number > (UINT64_MAX - digit) / 10) fits = false;
      if (fits) number = number * 10 + digit;
    }
    if (fits) numbers.push_back(number);
  }
  return numbers;
}

// Of entries that compare equal the earliest stays.
std::string newest_loader_version(const std::vector<std::string>& versions) {
  std::string newest = versions.front();
  for (std::size_t i = 1; i < versions.size(); ++i) {
    if (compare_loader_versions(versions[i], newest)) newest = versions[i];
  }
  return newest;
}

std::vector<std::string> versions_with_prefix(std::string_view document, std::string_view prefix) {
  std::vector<std::string> kept;
  for (std::string& version : maven_metadata_versions(document)) {
    if (version.starts_with(prefix)) kept.push_back(std::move(version));
  }
  return kept;
}

}  // namespace

std::vector<std::string> maven_metadata_versions(std::string_view document) {
  constexpr std::string_view kOpen = "<version>";
  constexpr std::string_view kClose = "</version>";
  std::vector<std::string> versions;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = document.find(kOpen, from);
    if (open == std::string_view::npos) break;
    const std::size_t start = open + kOpen.size();
    const std::size_t close = document.find(kClose, start);
    if (close == std::string_view::npos) break;
    versions.emplace_back(unicode::trim_white_space(document.substr(start, close - start)));
    from = close + kClose.size();
  }
  return versions;
}

bool compare_loader_versions(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> left = loader_version_numbers(a);
  const std::vector<std::uint64_t> right = loader_version_numbers(b);
  const std::size_t length = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::expected<std::string, std::string> forge_build_for(std::string_view document, std::string_view minecraft_version,
                                                        const std::optional<std::string>& requested) {
  const std::vector<std::string> kept = versions_with_prefix(document, fmt::format("{}-", minecraft_version));
  if (kept.empty()) return std::unexpected(fmt::format("Forge has no build for Minecraft {}.", minecraft_version));
  if (requested) {
    const std::string& build = *requested;
    const std::string combined = fmt::format("{}-{}", minecraft_version, build);
    for (const std::string& version : kept) {
      if (version == build || version == combined || version.starts_with(build + "-") ||
          version.starts_with(combined + "-")) {
        return version;
      }
    }
  }
  return newest_loader_version(kept);
}

std::string neoforge_build_prefix(std::string_view minecraft_version) {
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t dot = minecraft_version.find('.', from);
    pieces.push_back(
        minecraft_version.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  auto piece = [&](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view("0"); };
  const std::size_t minor = pieces.front() == "1" ? 1 : 0;
  return fmt::format("{}.{}.", piece(minor), piece(minor + 1));
}

std::expected<std::string, std::string> pick_neoforge_build(std::string_view document,
                                                            std::string_view minecraft_version,
                                                            const std::optional<std::string>& requested) {
  const std::string prefix = neoforge_build_prefix(minecraft_version);
  const std::vector<std::string> kept = versions_with_prefix(document, prefix);
  if (kept.empty()) {
    return std::unexpected(fmt::format("NeoForge has no build for Minecraft {} yet.", minecraft_version));
  }
  if (requested) {
    for (const std::string& version : kept) {
      if (version == *requested) return version;
    }
  }
  return newest_loader_version(kept);
}

std::expected<std::string, std::string> forge_installer_url(ServerKind kind, std::string_view build,
                                                            std::string_view repository) {
  const std::string segment = percent_encode(build);
  switch (kind) {
    case ServerKind::neoforge:
      return fmt::format("{}/releases/net/neoforged/neoforge/{}/neoforge-{}-installer.jar", repository, segment,
                         segment);
    case ServerKind::forge:
      return fmt::format("{}/net/minecraftforge/forge/{}/forge-{}-installer.jar", repository, segment, segment);
    default: return std::unexpected(fmt::format("{} does not have a versioned installer", server_kind_word(kind)));
  }
}

std::expected<std::string, std::string> stable_installer_url(const json::Value& index) {
  if (!index.is_array()) return std::unexpected("the Fabric installer index is not a list");
  if (index.empty()) return std::unexpected("the Fabric installer index is empty");
  const json::Value* chosen = &index.front();
  for (const json::Value& entry : index) {
    if (entry.is_object()) {
      const auto stable = entry.find("stable");
      if (stable != entry.end() && stable->is_boolean() && stable->get<bool>()) {
        chosen = &entry;
        break;
      }
    }
  }
  if (chosen->is_object()) {
    const auto url = chosen->find("url");
    if (url != chosen->end() && url->is_string()) return url->get<std::string>();
  }
  return std::unexpected("the chosen Fabric installer has no URL");
}

std::string quilt_intermediary_url(std::string_view minecraft_version, std::string_view meta_service) {
  return fmt::format("{}/v3/versions/intermediary/{}", meta_service, percent_encode(minecraft_version));
}

std::optional<std::string> quilt_unsupported_error(std::string_view minecraft_version, const json::Value& answer) {
  if (answer.is_array() && !answer.empty()) return std::nullopt;
  return fmt::format(
      "Quilt does not yet support Minecraft {} (no mappings published). Use the Fabric loader instead, or pick an "
      "older Minecraft version.",
      minecraft_version);
}

}  // namespace vantrel::core::minecraft
