#include "supervisor/device_ws/connection/listeners.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "supervisor/device_ws/admission/place_wait.hpp"
#include "supervisor/device_ws/connection/public_connection.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/peer/session.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/device_ws/tls/failure_report.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void keep_from_children(tcp::socket& socket) {
  const int fd = socket.native_handle();
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

asio::awaitable<void> pause_after_accept_failure() {
  asio::steady_timer pause(co_await asio::this_coro::executor, device_ws_timings().accept_retry);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Each connection gets a strand of its own, on which all of its work runs.
asio::any_io_executor connection_strand(tcp::acceptor& acceptor) { return asio::make_strand(acceptor.get_executor()); }

constexpr auto without_end = std::chrono::steady_clock::time_point::max();

// A connection is handed over by the kernel once its first bytes are in, or once it has
// been open this long without them. A tunnel or a gateway opens its connection before the
// browser's first bytes come through it, so a connection moves from the moment it is made
// until then, without taking a place or a descriptor of the server's; one handed over
// without a byte has not moved for all that time, and stalls at once.
constexpr int first_bytes_wait_seconds = 1;

// How far an accepted connection has got: one that has sent nothing has been silent since
// it was made, for `first_bytes_wait_seconds`.
std::function<WaiterProgress()> first_bytes_of(const tcp::socket& socket) {
  return [&socket] {
    boost::system::error_code unknown;
    return socket.available(unknown) > 0 ? WaiterProgress::sent_handshake : WaiterProgress::sent_nothing;
  };
}

}  // namespace

std::expected<tcp::acceptor, boost::system::error_code> open_loopback_listener(asio::io_context& io,
                                                                               std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) {
    const int wait = first_bytes_wait_seconds;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait) != 0) {
      error = boost::system::error_code(errno, boost::system::system_category());
    }
  }
  if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(error);
  return acceptor;
}

asio::awaitable<void> run_plain_listener(tcp::acceptor acceptor, std::shared_ptr<DeviceWsShared> server) {
  auto wake = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
  for (;;) {
    auto [error, socket] =
        co_await acceptor.async_accept(connection_strand(acceptor), asio::as_tuple(asio::use_awaitable));
    if (error) {
      device_ws_log_warn("accept failed: {}", error.message());
      co_await pause_after_accept_failure();
      continue;
    }
    keep_from_children(socket);
    const auto executor = socket.get_executor();
    // Its place among those waiting to authenticate; while every place is held by a
    // connection that moves, the ones behind it wait in the listener's queue.
    const PlaceWait wait{*server->waiting_to_authenticate,
                         connection_source(socket),
                         first_bytes_of(socket),
                         executor,
                         wake,
                         without_end,
                         {}};
    auto admission = co_await wait_for_place(wait);
    if (!admission) continue;  // never: the wait has no end but a place
    asio::co_spawn(executor, run_peer_session(std::move(socket), server, std::move(*admission)), asio::detached);
  }
}

namespace {

struct PendingAccept {
  bool in_flight = false;
  bool ready = false;
  boost::system::error_code error;
  std::optional<tcp::socket> socket;
};

void start_public_accept(tcp::acceptor& acceptor, const std::shared_ptr<PendingAccept>& pending,
                         const std::shared_ptr<WakeSignal>& wake) {
  pending->in_flight = true;
  // The handler runs on the listener's strand, beside the task that reads `pending`.
  acceptor.async_accept(connection_strand(acceptor),
                        asio::bind_executor(wake->executor(), [pending, weak = std::weak_ptr(wake)](
                                                                  boost::system::error_code error, tcp::socket socket) {
                          pending->in_flight = false;
                          pending->ready = true;
                          pending->error = error;
                          pending->socket.emplace(std::move(socket));
                          if (auto wake = weak.lock()) wake->notify();
                        }));
}

void announce_tls_mode(const PublicListenerSetup& setup) {
  if (setup.gateway_tls) {
    device_ws_log_info("the gateway terminates TLS for this link — no certificate is ordered here");
    return;
  }
  device_ws_log_warn("no hostname or storage — serving plaintext, which no browser will use");
  if (setup.has_hostname && !setup.missing_settings.empty()) {
    std::string missing;
    for (const std::string& name : setup.missing_settings) {
      if (!missing.empty()) missing += " and ";
      missing += name;
    }
    report_device_tls_failure(setup.report_context, "cert-misconfigured", false,
                              fmt::format("a named device was started without {} — serving plaintext", missing));
  }
}

}  // namespace

asio::awaitable<void> run_device_ws_server(tcp::acceptor acceptor, PublicListenerSetup setup,
                                           std::shared_ptr<DeviceWsShared> server, StopSignalReceiver stop) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto slot = std::make_shared<CertificateSlot>();
  if (setup.plan) {
    TlsReporter reporter = [context = setup.report_context](std::string_view code, bool is_error,
                                                            std::string_view message) {
      report_device_tls_failure(context, code, is_error, message);
    };
    asio::co_spawn(
        strand,
        manage_certificate(*setup.plan, setup.acme_staging, slot, std::move(reporter), current_certificate_order()),
        asio::detached);
  } else {
    announce_tls_mode(setup);
  }

  auto wake = std::make_shared<WakeSignal>(strand);
  stop.watch(wake);
  auto pending = std::make_shared<PendingAccept>();
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    if (!pending->in_flight && !pending->ready) start_public_accept(acceptor, pending, wake);
    const bool stopping = stop.fired();
    if (!stopping && !pending->ready) {
      co_await wake->wait();
      continue;
    }
    // Neither source is preferred when both are ready.
    if (stopping && (!pending->ready || random() % 2 == 0)) break;
    pending->ready = false;
    if (pending->error) {
      device_ws_log_warn("accept failed: {}", pending->error.message());
      co_await pause_after_accept_failure();
      continue;
    }
    tcp::socket socket = std::move(*pending->socket);
    pending->socket.reset();
    keep_from_children(socket);
    auto tls = slot->current();
    if (!tls) {
      device_ws_log_warn("a connection arrived before there was a certificate");
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto executor = socket.get_executor();
    // Its place among the connections in their handshake; while every place is held by a
    // connection that moves, the ones behind it wait in the listener's queue.
    const auto stop_fired = [&stop] { return stop.fired(); };
    const PlaceWait wait{
        *server->tls_handshakes, std::string(), first_bytes_of(socket), executor, wake, without_end, stop_fired};
    auto admission = co_await wait_for_place(wait);
    if (!admission) break;  // stopping
    asio::co_spawn(
        executor,
        accept_device_connection(std::move(socket), server, std::move(tls), setup.proxy_header, std::move(*admission)),
        asio::detached);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace vantrel::supervisor::device_ws
