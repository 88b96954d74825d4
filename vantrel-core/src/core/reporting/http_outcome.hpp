// Whether a request to the product's web service that failed is worth sending again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::core::reporting {

// True for no answer at all (`status` absent), 408, 429, any status of 500 or more, and
// a 409 whose body holds the member "code" with the value "stale_write" (white space
// anywhere in the body is ignored).
[[nodiscard]] bool classify_http_outcome(std::optional<std::uint16_t> status, std::string_view body);

}  // namespace vantrel::core::reporting
