// A download client that stays on a vendor's hosts: https only, and every redirect to a
// host outside the list refused.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "supervisor/http/client.hpp"

namespace vantrel::supervisor {

// A fresh client for the hosts (judged as `is_trusted_https_url` does), or "This computer
// could not start a download.".
[[nodiscard]] std::expected<std::shared_ptr<http::Client>, std::string> vendor_hosts_client(
    std::span<const std::string> hosts);

}  // namespace vantrel::supervisor
