// The process-wide seal key: the 32 bytes under which game extensions seal the sign-ins
// they keep on disk. Vantrel Desktop hands it over at run time (a key file named at
// start, or a `hello`); this system never stores it. Absent until installed, replaced by
// each later install, never removed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core::extensions {

using SealKey = std::array<std::uint8_t, 32>;

// Installs the key written as 64 hexadecimal digits (either case), White_Space around
// them ignored. Anything else leaves the installed key as it was.
[[nodiscard]] std::expected<void, std::string> install_seal_key_hex(std::string_view text);

// Whether a key is installed now.
[[nodiscard]] bool seal_key_installed();

// A copy of the installed key, for sealing outside the key's lock.
[[nodiscard]] std::optional<SealKey> installed_seal_key();

}  // namespace vantrel::core::extensions
