#include "core/engine/import/header_text.hpp"

#include "core/unicode.hpp"

namespace vantrel::core::engine::world_import {

namespace {

std::uint64_t read_le_unsigned(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

bool has_bytes(std::string_view bytes, std::size_t position, std::size_t count) {
  return position <= bytes.size() && bytes.size() - position >= count;
}

}  // namespace

std::expected<std::string, HeaderFailure> read_length_prefixed_text(std::string_view bytes, std::size_t& position,
                                                                    std::size_t longest) {
  std::size_t at = position;
  std::uint64_t length = 0;
  for (int group = 0;; ++group) {
    if (group == 5) return std::unexpected(HeaderFailure::not_a_world);
    if (at >= bytes.size()) return std::unexpected(HeaderFailure::incomplete);
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    length |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * group);
    if ((byte & 0x80) == 0) break;
  }
  if (length > longest) return std::unexpected(HeaderFailure::not_a_world);
  if (!has_bytes(bytes, at, length)) return std::unexpected(HeaderFailure::incomplete);
  std::string text(bytes.substr(at, length));
  if (!unicode::is_valid_utf8(text)) return std::unexpected(HeaderFailure::not_a_world);
  position = at + length;
  return text;
}

std::expected<std::uint32_t, HeaderFailure> read_u32_le(std::string_view bytes, std::size_t& position) {
  if (!has_bytes(bytes, position, 4)) return std::unexpected(HeaderFailure::incomplete);
  const auto value = static_cast<std::uint32_t>(read_le_unsigned(bytes, position, 4));
  position += 4;
  return value;
}

std::expected<std::int32_t, HeaderFailure> read_i32_le(std::string_view bytes, std::size_t& position) {
  auto value = read_u32_le(bytes, position);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::int32_t>(*value);
}

std::expected<std::uint16_t, HeaderFailure> read_u16_le(std::string_view bytes, std::size_t& position) {
  if (!has_bytes(bytes, position, 2)) return std::unexpected(HeaderFailure::incomplete);
  const auto value = static_cast<std::uint16_t>(read_le_unsigned(bytes, position, 2));
  position += 2;
  return value;
}

std::expected<std::uint8_t, HeaderFailure> read_u8(std::string_view bytes, std::size_t& position) {
  if (!has_bytes(bytes, position, 1)) return std::unexpected(HeaderFailure::incomplete);
  return static_cast<std::uint8_t>(bytes[position++]);
}

std::expected<std::string_view, HeaderFailure> read_bytes(std::string_view bytes, std::size_t& position,
                                                          std::size_t count) {
  if (!has_bytes(bytes, position, count)) return std::unexpected(HeaderFailure::incomplete);
  std::string_view taken = bytes.substr(position, count);
  position += count;
  return taken;
}

}  // namespace vantrel::core::engine::world_import
