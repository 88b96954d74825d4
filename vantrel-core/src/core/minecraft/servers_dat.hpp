// The "servers.dat" of a client instance: Minecraft's named-tag format, uncompressed,
// holding one server to join with its resource pack accepted.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

// The bytes of the whole file for one server. Never fails: an over-long name or address
// is cut, an empty one written with length 0.
[[nodiscard]] std::string build_servers_dat(std::string_view name, std::string_view address);

// Appends one named-tag string: a 16-bit big-endian byte count, then the text in Java's
// modified UTF-8 (NUL as C0 80, characters above U+FFFF as two 3-byte surrogates), cut
// after the last whole character that fits 65535 bytes. Bytes that are not UTF-8 are
// written as U+FFFD.
void write_nbt_string(std::string& buffer, std::string_view text);

}  // namespace vantrel::core::minecraft
