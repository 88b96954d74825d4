// `vantrel-game open`: shows a link or a local folder or file on the user's desktop,
// through `xdg-open` and the desktop portal, the portal first inside a container (where
// `xdg-open` usually cannot reach the desktop).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::game::client {

// Tries the two openers in turn, each at most once. A target that begins with "-" is
// refused before either sees it. Error: the sentence for the user.
[[nodiscard]] std::expected<void, std::string> open_path_for_user(std::string_view target);

// CONTAINER_ID set (even empty), or /.dockerenv, /run/.containerenv or /.flatpak-info.
[[nodiscard]] bool runs_in_container();

namespace detail {
// The container test with its marker files looked up under `root` instead of "/".
[[nodiscard]] bool runs_in_container_under(const std::filesystem::path& root);
[[nodiscard]] std::expected<void, std::string> open_path_for_user_under(std::string_view target,
                                                                        const std::filesystem::path& root);
}  // namespace detail

}  // namespace vantrel::game::client
