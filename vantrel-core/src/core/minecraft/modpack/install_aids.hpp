// Two small decisions of the modpack installer: which lines of a voice chat server's
// settings say where it listens (so a pack's copy of the file does not move the server's
// voice chat), and which download address of a pack's file may be used.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

// "port", "voice_host" or "bind_address" and the rest of its line after the first "=".
struct BindSetting {
  std::string key;
  std::string value;

  friend bool operator==(const BindSetting&, const BindSetting&) = default;
};

// The next line from `position` on whose text before its first "=" is exactly one of the
// three keys; `position` is left after that line. Lines end at line feeds, a carriage
// return before one dropped.
[[nodiscard]] std::optional<BindSetting> next_bind_setting(std::string_view text, std::size_t& position);

// Every bind setting of the text, in line order.
[[nodiscard]] std::vector<BindSetting> read_server_bind_settings(std::string_view text);

// The address, unchanged, when it is a string naming an https address on one of the allowed
// download hosts; from a local pack, for a file whose index gives a SHA-1, also any https
// address that names a host. Nothing otherwise.
[[nodiscard]] std::optional<std::string> download_host_allowed(bool local_pack,
                                                               const std::optional<std::string>& expected_sha1,
                                                               const json::Value& address);

}  // namespace vantrel::core::minecraft
