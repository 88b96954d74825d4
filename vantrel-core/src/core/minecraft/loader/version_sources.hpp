// Reading Mojang's version manifest and version documents and PaperMC's build lists: which
// Minecraft version to install, where its server jar lies, the digest and size it must
// have, and the Java major version it needs. The installer fetches the documents; these
// readers only look at them and answer with a result or a message for the user.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

// The digest a downloaded jar must have, as the document writes it (hexadecimal).
struct Sha1 {
  std::string hex;
  friend bool operator==(const Sha1&, const Sha1&) = default;
};
struct Sha256 {
  std::string hex;
  friend bool operator==(const Sha256&, const Sha256&) = default;
};
using ExpectedChecksum = std::variant<Sha1, Sha256>;

struct ServerJarDownload {
  std::optional<std::uint64_t> size;
  std::string url;
  std::string kind;  // "vanilla" for Mojang's jar, "paper" for Paper's
  std::string minecraft_version;
  std::optional<ExpectedChecksum> checksum;
  std::uint16_t java_major = 21;

  friend bool operator==(const ServerJarDownload&, const ServerJarDownload&) = default;
};

// The version id to install: the trimmed request, or the latest release when there is no
// request, a blank one or "latest" in any case; it must be listed in "versions".
[[nodiscard]] std::expected<std::string, std::string> manifest_version_entry(
    const json::Value& manifest, const std::optional<std::string>& requested);

// The "url" of the first manifest entry with this id.
[[nodiscard]] std::expected<std::string, std::string> manifest_version_url(const json::Value& manifest,
                                                                           std::string_view id);

// Mojang's server jar of a version document; Java 21 when the document names no major.
[[nodiscard]] std::expected<ServerJarDownload, std::string> version_server_download(const json::Value& version,
                                                                                    std::string_view minecraft_version);

// Paper's newest stable build (or, with none stable, its newest build) for the version.
[[nodiscard]] std::expected<ServerJarDownload, std::string> paper_build_download(const json::Value& builds,
                                                                                 std::string_view minecraft_version,
                                                                                 std::uint16_t java_major);

// The stable build with the greatest id among `rest` and the best so far (`best`, with
// `best_id`); of equal ids the later wins.
[[nodiscard]] const json::Value* newest_stable_paper_build(std::span<const json::Value> rest, std::int64_t best_id,
                                                           const json::Value* best);

}  // namespace vantrel::core::minecraft
