#include "supervisor/fetcher/steamcmd/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/text/vdf.hpp"
#include "core/unicode.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/steamcmd/progress.hpp"

namespace vantrel::supervisor {
namespace {

using core::vdf::VdfNode;
using core::vdf::VdfSection;

const std::string* text_entry(const VdfSection& section, std::string_view key) {
  for (const VdfNode& node : section) {
    if (core::unicode::equals_ascii_ignore_case(node.key, key) && !node.is_section()) {
      return &std::get<std::string>(node.value);
    }
  }
  return nullptr;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<SteamcmdPackage, std::string> read_package(const VdfNode& node) {
  const auto& section = std::get<VdfSection>(node.value);
  const std::string* file = text_entry(section, "file");
  if (!file || !core::vdf::is_plain_file_name(*file)) {
    return std::unexpected(fmt::format("package {} has no usable file name", node.key));
  }
  const std::string* size_text = text_entry(section, "size");
  std::optional<std::uint64_t> size = size_text ? parse_steamcmd_count(*size_text) : std::nullopt;
  if (!size) return std::unexpected(fmt::format("package {} has no usable size", node.key));
  const std::string* sha2 = text_entry(section, "sha2");
  std::optional<std::string> digest = sha2 ? lower_hex_digest(*sha2, 64) : std::nullopt;
  if (!digest) return std::unexpected(fmt::format("package {} has no usable sha2", node.key));
  return SteamcmdPackage{*file, *size, std::move(*digest)};
}

std::optional<unsigned __int128> parse_wide(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  unsigned __int128 value = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : text) {
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<SteamcmdManifest, std::string> read_steamcmd_manifest(std::string_view text) {
  auto document = core::vdf::parse_vdf(text);
  if (!document) return std::unexpected(document.error());
  const VdfSection* linux_section = nullptr;
  for (const VdfNode& node : *document) {
    if (core::unicode::equals_ascii_ignore_case(node.key, "linux") && node.is_section()) {
      linux_section = &std::get<VdfSection>(node.value);
      break;
    }
  }
  if (linux_section == nullptr) return std::unexpected("no linux section");
  const std::string* version = text_entry(*linux_section, "version");
  if (!version || !all_digits(*version)) return std::unexpected("no usable version");

  SteamcmdManifest manifest{*version, {}};
  for (const VdfNode& node : *linux_section) {
    if (!node.is_section()) continue;
    auto package = read_package(node);
    if (!package) return std::unexpected(package.error());
    manifest.packages.push_back(std::move(*package));
  }
  if (manifest.packages.empty()) return std::unexpected("no packages");
  return manifest;
}

bool steamcmd_version_is_newer(std::string_view manifest_version, std::string_view installed_version) {
  std::optional<unsigned __int128> manifest = parse_wide(manifest_version);
  std::optional<unsigned __int128> installed = parse_wide(installed_version);
  if (manifest && installed) return *manifest > *installed;
  return manifest_version != installed_version;
}

}  // namespace vantrel::supervisor
