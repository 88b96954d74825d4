#include "support/device_ws/outbox_drain.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vantrel::test {

std::vector<supervisor::device_ws::OutgoingMessage> drain_outbox(boost::asio::io_context& io,
                                                                 supervisor::device_ws::PeerOutboxReceiver& receiver,
                                                                 std::size_t count) {
  std::vector<supervisor::device_ws::OutgoingMessage> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
          auto message = co_await receiver.receive();
          if (!message) break;
          got.push_back(std::move(*message));
        }
      },
      boost::asio::detached);
  io.restart();
  io.run();
  return got;
}

}  // namespace vantrel::test
