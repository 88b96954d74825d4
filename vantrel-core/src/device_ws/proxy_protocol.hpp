// Telling a PROXY protocol header (version 1, the text form) from the first bytes of a
// connection. A gateway may put one line in front of the client's bytes; nothing in it is
// used, so the line is only found, never parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::core::device_ws {

// The longest header, its CR LF included: one more than the protocol allows.
inline constexpr std::size_t proxy_header_limit = 108;

enum class ProxyHeaderDecision {
  not_a_header,  // the bytes differ from "PROXY "
  need_more,     // they agree so far; read another byte
  header,        // a line ending in CR LF
  too_long,      // no CR LF within the limit
};

struct ProxyHeaderClass {
  ProxyHeaderDecision decision = ProxyHeaderDecision::need_more;
  std::size_t line_length = 0;  // with `header`: the line without its CR LF
  std::size_t consumed = 0;     // with `header`: the line and its CR LF
};

// Judges the bytes read so far.
[[nodiscard]] ProxyHeaderClass classify_proxy_header(std::string_view bytes);

}  // namespace vantrel::core::device_ws
