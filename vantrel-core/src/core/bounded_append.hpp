// Growing a whole read of outside input piece by piece under a cap on its size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::core {

// Appends `piece` to `text`, whose length must stay within `most` bytes. Storage grows by
// doubling, as a string's does, but never past `most`: a read that is refused one byte past
// its cap has held no more than that.
inline void append_within(std::string& text, std::string_view piece, std::uint64_t most) {
  const std::uint64_t needed = text.size() + piece.size();
  if (needed > text.capacity()) {
    const std::uint64_t grown = std::max<std::uint64_t>(2 * text.capacity(), needed);
    text.reserve(static_cast<std::size_t>(std::min(most, grown)));
  }
  text.append(piece);
}

}  // namespace vantrel::core
