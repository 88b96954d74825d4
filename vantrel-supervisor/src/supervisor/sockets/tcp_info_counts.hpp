// The byte counts the kernel keeps for each TCP connection, in its struct tcp_info. Its
// layout is part of the kernel's interface (fields are only ever added at its end); the C
// library's copy of the struct stops before these counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vantrel::supervisor {

// Where struct tcp_info keeps the bytes the far end acknowledged, and those received.
inline constexpr std::size_t tcp_info_bytes_acked = 120;
inline constexpr std::size_t tcp_info_bytes_received = 128;

// The count at `offset` of a struct tcp_info as the kernel gave it; 0 where it gave fewer
// bytes (an older kernel).
[[nodiscard]] std::uint64_t tcp_info_count(std::span<const std::byte> info, std::size_t offset);

// How many bytes written to the connected TCP socket `socket` the far end has
// acknowledged; nothing when the kernel does not say.
[[nodiscard]] std::optional<std::uint64_t> tcp_bytes_acked(int socket);

}  // namespace vantrel::supervisor
