// The digest a server jar download is checked against, in the fetcher's terms.
#pragma once

#include <optional>

#include "core/minecraft/loader/version_sources.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"

namespace vantrel::game::minecraft_install {

// The jar's SHA-1 or SHA-256 as its document lists it; nothing when it lists none.
[[nodiscard]] std::optional<supervisor::ExpectedDigest> expected_digest_of(
    const core::minecraft::ServerJarDownload& download);

}  // namespace vantrel::game::minecraft_install
