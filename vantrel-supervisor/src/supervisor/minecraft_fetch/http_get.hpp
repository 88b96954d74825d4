// Getting a document over https with a fixed retry rule: at most four attempts with
// pauses of 2, 5 and 10 s, and one message for every kind of failure.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "supervisor/http/client.hpp"

namespace vantrel::supervisor {

// Every operation here reads a body whole, at most `core::kVersionDocumentLimit` bytes of
// it: a longer body (declared or sent) ends the call at once, without another attempt, with
// "The answer from {} is larger than Vantrel can read (32 MB)." naming the document.

// The body read as exactly one JSON value (white space may follow), or
// "{} could not be reached. Check your internet connection and try again.".
[[nodiscard]] std::expected<core::json::Value, std::string> http_get_json(std::string_view address,
                                                                          const std::function<bool()>& stop_check);

// Sends the request once on the client and waits, within the download wait and as long as
// `stop_check` says go on, for an answer from 200 to 399 whose whole body is one JSON value.
// Failure: the transport's text, "HTTP {status}", "the answer is not JSON", or the
// sentence of a body past the cap.
[[nodiscard]] std::expected<core::json::Value, std::string> wait_response(http::Client& client,
                                                                          const http::Request& request,
                                                                          const std::function<bool()>& stop_check);

// The body as UTF-8 text, each invalid sequence replaced by U+FFFD; the same failure.
[[nodiscard]] std::expected<std::string, std::string> http_get_text(std::string_view address,
                                                                    const std::function<bool()>& stop_check);

// A file a vendor may or may not publish (a digest beside a download), over https with
// every redirect kept on `hosts`: its text, or nothing when the server answers 404 (at
// once, without retrying). Every other failure is retried and ends as `http_get_text`'s.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> http_get_text_unless_missing(
    std::string_view address, const std::function<bool()>& stop_check, std::span<const std::string> hosts);

}  // namespace vantrel::supervisor
