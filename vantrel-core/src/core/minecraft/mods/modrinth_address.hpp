// How download addresses from Modrinth and modpack indexes are judged: whether one is
// https, which host it names, and the order of Modrinth's versions by publication.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

// True when the first eight bytes are "https://" in any ASCII case.
[[nodiscard]] bool is_https_url(std::string_view text);

// The host of an http or https address (scheme in any case), lower-cased and without a
// port; it may be empty. Nothing for another scheme, no "://", or an authority holding
// user information ("@"), so that "https://cdn.modrinth.com@evil.example/" names no host.
[[nodiscard]] std::optional<std::string> url_host(std::string_view text);

// True when `a` was published after `b` ("date_published" texts compared byte by byte; a
// missing one counts as empty): a stable sort by it puts the newest first.
[[nodiscard]] bool compare_by_date_published(const json::Value& a, const json::Value& b);

}  // namespace vantrel::core::minecraft
