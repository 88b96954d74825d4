// A UDP socket bound to a host and port given as texts, for the senders that announce a
// server on the local network.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner {

// Resolves the pair and binds a close-on-exec UDP socket to the first address that
// accepts the bind. Error: the last bind's reason, or that the pair named no address.
[[nodiscard]] std::expected<supervisor::unique_fd, std::string> resolve_address_list(const std::string& host,
                                                                                     std::uint16_t port);

}  // namespace vantrel::game::runner
