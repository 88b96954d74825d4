// The host test for addresses a game vendor's service may be reached at, and for sign-in
// links that may be shown to a person.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

// True when the address begins with "https://" (any case) and its host (up to '#', '/'
// or '?'; without '@', a backslash or '%') equals one of the trusted hosts, or ends with
// "." and one of them, ignoring ASCII case. An address that names a port matches only a
// trusted entry written with that same port ("host:8443"), and only exactly. No
// percent-decoding, no international names: a host holding an escape is refused, since an
// HTTP library that decoded it would go somewhere other than the text that was tested.
[[nodiscard]] bool is_trusted_https_url(std::string_view address, std::span<const std::string> trusted_hosts);

}  // namespace vantrel::supervisor
