// Paper's cache of Mojang's server jar. Older Paper jars describe Mojang's jar by an
// address at Mojang's retired download location, which no longer serves it; putting the
// jar into Paper's cache folder first lets such a Paper start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/minecraft/loader/version_sources.hpp"
#include "game/minecraft/install/install_context.hpp"

namespace vantrel::game::minecraft_install {

// When the Paper jar's "patch.json" names the retired location and "cache/original.jar"
// or "cache/mojang_{version}.jar" is missing, downloads Mojang's jar (checked against its
// digest) into "cache/original.jar" and copies it to "cache/mojang_{version}.jar". Anything
// else leaves the folder untouched. Failures: "The Paper server's cache could not be
// prepared: {}" or the download's own text.
[[nodiscard]] std::expected<void, std::string> prepare_paper_cache(const std::filesystem::path& paper_jar,
                                                                   const std::filesystem::path& server_folder,
                                                                   std::string_view mc_version,
                                                                   const core::minecraft::ServerJarDownload& mojang,
                                                                   const CancelCheck& cancel);

}  // namespace vantrel::game::minecraft_install
