// The MD5 digest (RFC 1321), the system's own: only offline player identifiers use it,
// which are defined by it and carry no security.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vantrel::core {

[[nodiscard]] std::array<std::uint8_t, 16> md5_digest(std::string_view bytes);

}  // namespace vantrel::core
