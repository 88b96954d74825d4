#include "core/minecraft/loader/version_sources.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

// A build without an integer id ranks below every build that has one.
constexpr std::int64_t kNoPaperBuildId = std::numeric_limits<std::int64_t>::min();

std::int64_t paper_build_id(const json::Value& build) {
  const json::Value* id = json::find_member(build, "id");
  if (id == nullptr) return kNoPaperBuildId;
  return json::as_int64(*id).value_or(kNoPaperBuildId);
}

bool is_stable_paper_build(const json::Value& build) {
  const std::string* channel = json::find_string(build, "channel");
  return channel != nullptr && unicode::equals_ascii_ignore_case(*channel, "stable");
}

const json::Value* manifest_versions(const json::Value& manifest) { return json::find_array(manifest, "versions"); }

}  // namespace

std::expected<std::string, std::string> manifest_version_entry(const json::Value& manifest,
                                                               const std::optional<std::string>& requested) {
  const std::string_view trimmed = requested ? unicode::trim_white_space(*requested) : std::string_view{};
  std::string wanted;
  if (trimmed.empty() || unicode::equals_ascii_ignore_case(trimmed, "latest")) {
    const json::Value* latest = json::find_object(manifest, "latest");
    const std::string* release = latest != nullptr ? json::find_string(*latest, "release") : nullptr;
    if (release == nullptr) return std::unexpected("the version manifest names no latest release");
    wanted = *release;
  } else {
    wanted = trimmed;
  }
  const json::Value* versions = manifest_versions(manifest);
  if (versions == nullptr) return std::unexpected("the version manifest has no versions");
  for (const json::Value& entry : *versions) {
    const std::string* id = json::find_string(entry, "id");
    if (id != nullptr && *id == wanted) return wanted;
  }
  return std::unexpected(fmt::format("Minecraft {} is not in the version manifest", wanted));
}

std::expected<std::string, std::string> manifest_version_url(const json::Value& manifest, std::string_view id) {
  const json::Value* versions = manifest_versions(manifest);
  if (versions == nullptr) return std::unexpected("the version manifest has no versions");
  for (const json::Value& entry : *versions) {
    const std::string* entry_id = json::find_string(entry, "id");
    if (entry_id == nullptr || *entry_id != id) continue;
    // Only the first entry with the id counts, even when a later one has an address.
    if (const std::string* url = json::find_string(entry, "url")) return *url;
    break;
  }
  return std::unexpected(fmt::format("Minecraft {} has no metadata URL", id));
}

std::expected<ServerJarDownload, std::string> version_server_download(const json::Value& version,
                                                                      std::string_view minecraft_version) {
  const json::Value* downloads = json::find_object(version, "downloads");
  const json::Value* server = downloads != nullptr ? json::find_object(*downloads, "server") : nullptr;
  if (server == nullptr) {
    return std::unexpected(fmt::format("Minecraft {} publishes no server download", minecraft_version));
  }
  const std::string* url = json::find_string(*server, "url");
  if (url == nullptr) return std::unexpected(fmt::format("Minecraft {} has no server jar URL", minecraft_version));

  ServerJarDownload download;
  download.url = *url;
  if (const std::string* sha1 = json::find_string(*server, "sha1")) download.checksum = Sha1{*sha1};
  download.java_major = 21;
  if (const json::Value* java = json::find_object(version, "javaVersion")) {
    if (const json::Value* major = json::find_member(*java, "majorVersion")) {
      // Only the low 16 bits of an absurdly large major are kept.
      if (auto number = json::as_uint64(*major)) download.java_major = static_cast<std::uint16_t>(*number & 0xFFFF);
    }
  }
  if (const json::Value* size = json::find_member(*server, "size")) download.size = json::as_uint64(*size);
  download.kind = "vanilla";
  download.minecraft_version = minecraft_version;
  return download;
}

const json::Value* newest_stable_paper_build(std::span<const json::Value> rest, std::int64_t best_id,
                                             const json::Value* best) {
  for (const json::Value& build : rest) {
    if (!build.is_object() || !is_stable_paper_build(build)) continue;
    const std::int64_t id = paper_build_id(build);
    if (best == nullptr || id >= best_id) {
      best = &build;
      best_id = id;
    }
  }
  return best;
}

std::expected<ServerJarDownload, std::string> paper_build_download(const json::Value& builds,
                                                                   std::string_view minecraft_version,
                                                                   std::uint16_t java_major) {
  if (!builds.is_array()) return std::unexpected("the Paper builds response is not a list");
  const auto& list = builds.get_ref<const json::Value::array_t&>();
  if (list.empty()) return std::unexpected(fmt::format("Paper has no build for Minecraft {} yet.", minecraft_version));

  const json::Value* chosen = nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_object() && is_stable_paper_build(list[i])) {
      chosen = newest_stable_paper_build(std::span(list).subspan(i + 1), paper_build_id(list[i]), &list[i]);
      break;
    }
  }
  if (chosen == nullptr) {
    // Nothing is stable yet: the newest build of any channel.
    std::int64_t best_id = kNoPaperBuildId;
    for (const json::Value& build : list) {
      const std::int64_t id = paper_build_id(build);
      if (chosen == nullptr || id >= best_id) {
        chosen = &build;
        best_id = id;
      }
    }
  }

  const std::int64_t chosen_id = paper_build_id(*chosen);
  const json::Value* downloads = json::find_object(*chosen, "downloads");
  const json::Value* server = downloads != nullptr ? json::find_object(*downloads, "server:default") : nullptr;
  if (server == nullptr) return std::unexpected(fmt::format("Paper build {} publishes no server download", chosen_id));
  const std::string* url = json::find_string(*server, "url");
  if (url == nullptr) return std::unexpected(fmt::format("Paper build {} has no download URL", chosen_id));

  ServerJarDownload download;
  download.url = *url;
  if (const json::Value* checksums = json::find_object(*server, "checksums")) {
    if (const std::string* sha256 = json::find_string(*checksums, "sha256")) download.checksum = Sha256{*sha256};
  }
  if (const json::Value* size = json::find_member(*server, "size")) download.size = json::as_uint64(*size);
  download.kind = "paper";
  download.minecraft_version = minecraft_version;
  download.java_major = java_major;
  return download;
}

}  // namespace vantrel::core::minecraft
