// Reading the headers of game save files: how a header can fail, and the length-prefixed
// texts that Terraria and Valheim both write (the .NET BinaryWriter form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::core::engine::world_import {

// How a header fails: the bytes end before a field that has to be read, or a field breaks
// a rule of the format. The first problem in file order decides.
enum class HeaderFailure : std::uint8_t { incomplete, not_a_world };

// A text at `position`: its length in 7-bit groups, low group first, each byte's top bit
// set when another follows (at most 5 bytes; a fifth with its top bit set is no world),
// then that many bytes of UTF-8. A length over `longest` is no world. On success
// `position` moves past the text.
[[nodiscard]] std::expected<std::string, HeaderFailure> read_length_prefixed_text(std::string_view bytes,
                                                                                  std::size_t& position,
                                                                                  std::size_t longest);

// Little-endian numbers at `position`, which moves past them; too few bytes: incomplete.
[[nodiscard]] std::expected<std::uint32_t, HeaderFailure> read_u32_le(std::string_view bytes, std::size_t& position);
[[nodiscard]] std::expected<std::int32_t, HeaderFailure> read_i32_le(std::string_view bytes, std::size_t& position);
[[nodiscard]] std::expected<std::uint16_t, HeaderFailure> read_u16_le(std::string_view bytes, std::size_t& position);
[[nodiscard]] std::expected<std::uint8_t, HeaderFailure> read_u8(std::string_view bytes, std::size_t& position);

// `count` bytes at `position`, which moves past them; too few bytes: incomplete.
[[nodiscard]] std::expected<std::string_view, HeaderFailure> read_bytes(std::string_view bytes, std::size_t& position,
                                                                        std::size_t count);

}  // namespace vantrel::core::engine::world_import
