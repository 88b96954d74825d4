// Putting a text into a URL: every byte outside a safe set becomes "%" and two
// upper-case hexadecimal digits. Ids and names that reach a web service's path or query
// go through here, so a "/", "?" or ".." inside one can never change where a request goes.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core {

// The characters Modrinth addresses keep besides the RFC 3986 unreserved ones.
inline constexpr std::string_view kModrinthExtraSafe = "!'()*";

// A-Z, a-z, 0-9, "-", ".", "_", "~" and the bytes of `also_safe` pass unchanged; every
// other byte (UTF-8 bytes one by one) is percent-encoded.
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view also_safe = kModrinthExtraSafe);

// One path segment or query value of a request to the product's web service: only the
// RFC 3986 unreserved characters pass, so ordinary ids come out unchanged.
[[nodiscard]] inline std::string url_component(std::string_view text) { return percent_encode(text, ""); }

}  // namespace vantrel::core
