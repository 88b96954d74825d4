#include "game/minecraft/install/installer_download.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/unicode.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"

namespace vantrel::game::minecraft_install {
namespace {

// The first word of a published digest file ("<hex>  <file name>").
std::string_view first_digest_word(std::string_view text) {
  text = core::unicode::trim_start(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const core::unicode::Decoded c = core::unicode::decode_at(text, end);
    if (core::unicode::is_white_space(c.scalar)) break;
    end += c.length;
  }
  return text.substr(0, end);
}

}  // namespace

std::expected<void, std::string> download_loader_installer(std::string_view url,
                                                           const std::filesystem::path& destination,
                                                           std::string_view loader,
                                                           std::span<const std::string> vendor_hosts,
                                                           const CancelCheck& cancel) {
  std::optional<supervisor::ExpectedDigest> expected;
  for (const char* suffix : {".sha256", ".sha1"}) {
    auto published = supervisor::http_get_text_unless_missing(fmt::format("{}{}", url, suffix), cancel, vendor_hosts);
    if (!published) return std::unexpected(published.error());
    if (!*published) continue;  // not published under this name
    const std::string_view word = first_digest_word(**published);
    if (auto sha256 = supervisor::lower_hex_digest(word, 64)) {
      expected = supervisor::ExpectedDigest{*sha256, supervisor::DigestKind::sha256};
    } else if (auto sha1 = supervisor::lower_hex_digest(word, 40)) {
      expected = supervisor::ExpectedDigest{*sha1, supervisor::DigestKind::sha1};
    } else {
      return std::unexpected(fmt::format("The checksum published for the {} installer cannot be read.", loader));
    }
    break;
  }
  return supervisor::http_download_to_file(url, destination, expected, cancel, vendor_hosts);
}

}  // namespace vantrel::game::minecraft_install
