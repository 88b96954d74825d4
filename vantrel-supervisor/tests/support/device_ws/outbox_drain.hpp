// Taking what a peer's outbox holds in a test that runs the peer's scheduler by hand.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "supervisor/device_ws/peer/outbox.hpp"

namespace vantrel::test {

// Takes up to `count` messages out of `receiver`, as the pump takes them, running `io` until
// it has nothing left to do.
[[nodiscard]] std::vector<supervisor::device_ws::OutgoingMessage> drain_outbox(
    boost::asio::io_context& io, supervisor::device_ws::PeerOutboxReceiver& receiver, std::size_t count);

}  // namespace vantrel::test
