// Getting a document over https with a fixed retry rule: at most four attempts with
// pauses of 2, 5 and 10 s, and one message for every kind of failure.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::supervisor {

// The body read as exactly one JSON value (white space may follow), or
// "{} could not be reached. Check your internet connection and try again.".
[[nodiscard]] std::expected<core::json::Value, std::string> http_get_json(std::string_view address,
                                                                          const std::function<bool()>& stop_check);

// The body as UTF-8 text, each invalid sequence replaced by U+FFFD; the same failure.
[[nodiscard]] std::expected<std::string, std::string> http_get_text(std::string_view address,
                                                                    const std::function<bool()>& stop_check);

}  // namespace vantrel::supervisor
