// Telling a PROXY protocol header (version 1, the text form) from the first bytes of a
// connection, and reading the client's address from it. A gateway may put one line in
// front of the client's bytes; its source address only tells connections of one client
// apart, for limits per client, and is never trusted for anything else.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// The source address of a header line (without its CR LF) of the form "PROXY TCP4|TCP6
// source destination source-port destination-port", in its canonical text form; nothing
// for any other line (among them "PROXY UNKNOWN ...") or an address that is not one.
[[nodiscard]] std::optional<std::string> proxy_header_source(std::string_view line);

}  // namespace vantrel::core::device_ws
