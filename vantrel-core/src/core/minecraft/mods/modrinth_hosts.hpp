// Where Modrinth lives: its API, the text that marks a link to a modpack page, the host its
// files are served from, and the only hosts a modpack's mods may be downloaded from. The
// API address is a default: callers take the one in force from their settings and hand it
// to the link parser and the planners, which build every request address on it.
#pragma once

#include <array>
#include <string_view>

namespace vantrel::core::minecraft {

// Modrinth's API, version 2; no trailing "/".
inline constexpr std::string_view modrinth_api_base = "https://api.modrinth.com/v2";

// A text holding this anywhere links to a modpack page.
inline constexpr std::string_view modrinth_modpack_page_marker = "modrinth.com/modpack/";

// The host Modrinth serves files from.
inline constexpr std::string_view modrinth_file_host = "cdn.modrinth.com";

// The hosts a modpack's mods are downloaded from, each matched as a whole (no subdomains).
inline constexpr std::array<std::string_view, 4> allowed_download_hosts = {"cdn.modrinth.com", "github.com",
                                                                           "raw.githubusercontent.com", "gitlab.com"};

[[nodiscard]] constexpr bool is_allowed_download_host(std::string_view host) {
  for (std::string_view allowed : allowed_download_hosts) {
    if (host == allowed) return true;
  }
  return false;
}

}  // namespace vantrel::core::minecraft
