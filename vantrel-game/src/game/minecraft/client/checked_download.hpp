// One file of the client install downloaded to its place, its folder made first and its
// SHA-1 checked when one is known.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::game::minecraft_client {

// Downloads `url` to `destination`, which appears only once the whole file arrived and,
// with a non-empty `sha1`, matched it. An empty address fails at once with "{destination}
// has no address to download from." and makes nothing; a folder that cannot be made fails
// with "{folder}: {system error}"; otherwise the fetcher's messages. Safe to call from
// several threads at once.
[[nodiscard]] std::expected<void, std::string> download_checked(std::string_view url,
                                                                const std::filesystem::path& destination,
                                                                const std::optional<std::string>& sha1,
                                                                const std::function<bool()>& cancel);

}  // namespace vantrel::game::minecraft_client
