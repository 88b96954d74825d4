// Downloading a loader's installer jar, which is then run: it is checked against the
// digest its repository publishes beside it (".sha256", else ".sha1", fetched over https
// from the vendor's hosts), and without one it comes over https only, every redirect kept
// on the vendor's hosts.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "game/minecraft/install/install_context.hpp"

namespace vantrel::game::minecraft_install {

// `loader` names the installer in messages. Failures: "The checksum published for the {}
// installer cannot be read.", or the fetch's and the download's own texts (a mismatch ends
// with the download's checksum text and leaves no file).
[[nodiscard]] std::expected<void, std::string> download_loader_installer(std::string_view url,
                                                                         const std::filesystem::path& destination,
                                                                         std::string_view loader,
                                                                         std::span<const std::string> vendor_hosts,
                                                                         const CancelCheck& cancel);

}  // namespace vantrel::game::minecraft_install
