// The text that names a server's modpack (a link to a modpack page on Modrinth, a link to
// an archive on Modrinth's file host, or the path of a local .mrpack file), turned into the
// API request that finds the archive or the archive itself, and the choice of the version
// and archive file from the API's answer. Nothing here makes a request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

// What to fetch and the name it is kept under in the modpack cache (with ".mrpack").
struct ModpackArchive {
  std::string location;             // an https address or a local path
  std::string cache_name;           // a version id, or the cache key of a text given directly
  std::optional<std::string> sha1;  // 40 lower-case hexadecimal digits, when known

  friend bool operator==(const ModpackArchive&, const ModpackArchive&) = default;
};

struct ModpackLink {
  // The API request whose answer names the archive.
  struct ApiLookup {
    std::string url;
    bool version_list = false;  // the answer is a list of versions rather than one

    friend bool operator==(const ApiLookup&, const ApiLookup&) = default;
  };
  struct Refused {
    std::string message;

    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<ApiLookup, ModpackArchive, Refused> form;

  friend bool operator==(const ModpackLink&, const ModpackLink&) = default;
};

inline constexpr std::string_view kOnlyModrinthModpacks =
    "Only Modrinth modpacks can be installed. Choose the modpack from Modrinth instead of a link to a file.";

// Classifies the trimmed text: a modpack page (anywhere in it) gives the API request on
// `api_base`; an https address on Modrinth's file host, or a text without "://", gives the
// archive; any other address is refused.
[[nodiscard]] ModpackLink parse_modrinth_modpack_link(std::string_view text, std::string_view api_base);

// The unfiltered version list of the modpack page the text links to.
[[nodiscard]] std::optional<std::string> modpack_all_versions_url(std::string_view text, std::string_view api_base);

// The archive of the version the answer names: of a list the first release, else the first
// beta, else the first; its primary file, else its first. Nothing for an empty list; a
// message for an answer that names no usable archive.
[[nodiscard]] std::expected<std::optional<ModpackArchive>, std::string> parse_modpack_versions(
    bool version_list, const json::Value& answer);

// The text up to its first "/", "?" or "#".
[[nodiscard]] std::string_view leading_path_segment(std::string_view text);

// The 64-bit FNV-1a hash of the text's bytes as 16 lower-case hexadecimal digits.
[[nodiscard]] std::string modpack_cache_key(std::string_view text);

}  // namespace vantrel::core::minecraft
