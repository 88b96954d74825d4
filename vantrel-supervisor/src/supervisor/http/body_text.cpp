#include "supervisor/http/body_text.hpp"

#include <cstdint>

#include "core/unicode.hpp"

namespace vantrel::supervisor::http {
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const core::unicode::Decoded d = core::unicode::decode_at(text, at);
    const std::size_t length = d.length;
    if (d.valid && core::unicode::is_white_space(d.scalar)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace vantrel::supervisor::http
