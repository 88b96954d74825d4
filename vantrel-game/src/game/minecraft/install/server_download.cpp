#include "game/minecraft/install/server_download.hpp"

namespace vantrel::game::minecraft_install {

std::optional<supervisor::ExpectedDigest> expected_digest_of(const core::minecraft::ServerJarDownload& download) {
  if (!download.checksum) return std::nullopt;
  if (const auto* sha1 = std::get_if<core::minecraft::Sha1>(&*download.checksum)) {
    return supervisor::ExpectedDigest{sha1->hex, supervisor::DigestKind::sha1};
  }
  return supervisor::ExpectedDigest{std::get<core::minecraft::Sha256>(*download.checksum).hex,
                                    supervisor::DigestKind::sha256};
}

}  // namespace vantrel::game::minecraft_install
