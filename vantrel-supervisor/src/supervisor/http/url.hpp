// Addresses as the HTTP client reads them: absolute URLs with a host, and the origin
// (scheme, host, port) that redirect rules compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::supervisor::http {

struct Origin {
  std::string scheme;      // lower case
  std::string host;        // lower case; an IPv6 address keeps its brackets
  std::uint16_t port = 0;  // the scheme's default port when the address names none

  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of an absolute address with a host; nothing for anything else.
[[nodiscard]] std::optional<Origin> origin_of(std::string_view address);

// A redirect's Location resolved against the address that answered; nothing when it
// does not make an address.
[[nodiscard]] std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// True for "localhost", the IPv4 loopback network 127.0.0.0/8 and ::1 (with or without
// brackets).
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace vantrel::supervisor::http
