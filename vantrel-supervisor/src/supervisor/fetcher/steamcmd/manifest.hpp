// What the 64-bit steamcmd is assembled from: the "linux" part of Steam's client
// manifest (KeyValues text), its version and the packages with their sizes and digests.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor {

struct SteamcmdPackage {
  std::string file;  // a plain file name
  std::uint64_t size = 0;
  std::string sha2;  // SHA-256, 64 lower-case hexadecimal digits

  friend bool operator==(const SteamcmdPackage&, const SteamcmdPackage&) = default;
};

struct SteamcmdManifest {
  std::string version;                    // one or more ASCII digits
  std::vector<SteamcmdPackage> packages;  // at least one, in manifest order

  friend bool operator==(const SteamcmdManifest&, const SteamcmdManifest&) = default;
};

// Reads the manifest text; keys are matched without regard to ASCII case and unknown
// ones are ignored. The failure says what is missing or malformed (callers only tell
// success from failure and try the next host).
[[nodiscard]] std::expected<SteamcmdManifest, std::string> read_steamcmd_manifest(std::string_view text);

// Whether the manifest's version is newer than the installed one: numerically when both
// are decimal numbers (an optional leading '+', up to 128 bits), otherwise whenever the
// texts differ.
[[nodiscard]] bool steamcmd_version_is_newer(std::string_view manifest_version, std::string_view installed_version);

}  // namespace vantrel::supervisor
