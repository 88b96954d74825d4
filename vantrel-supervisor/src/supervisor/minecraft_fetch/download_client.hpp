// The two process-wide download clients and the request they send: one that refuses
// every address but https, and one that also takes http for downloads whose digest is
// checked. Built on first use, then shared by every caller and thread so that
// connections are reused.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "supervisor/http/client.hpp"

namespace vantrel::supervisor {

enum class DownloadClientKind { https_only, any_scheme };

// The client of the kind, or "This computer could not start a download." when it cannot
// be built (the next call tries again).
[[nodiscard]] std::expected<std::shared_ptr<http::Client>, std::string> download_client(DownloadClientKind kind);

// Sets the User-Agent "VantrelDesktop/0.1.0" on client settings.
[[nodiscard]] http::ClientSettings set_download_user_agent(http::ClientSettings settings);

// A GET for the address with no headers beyond the client's own. An address that is not
// absolute with a host fails when the request is sent.
[[nodiscard]] http::Request build_get_request(std::string_view address);
// The same with another method, for a caller to add its body.
[[nodiscard]] http::Request build_get_request(http::Method method, std::string_view address);

}  // namespace vantrel::supervisor
