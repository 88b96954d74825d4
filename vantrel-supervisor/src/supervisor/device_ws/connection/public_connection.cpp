#include "supervisor/device_ws/connection/public_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/device_ws/proxy_protocol.hpp"
#include "core/unicode.hpp"
#include "supervisor/device_ws/admission/waiting_places.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/peer/session.hpp"
#include "supervisor/device_ws/runtime/wake_signal.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/device_ws/tls/hello_wait.hpp"
#include "supervisor/device_ws/tls/stream.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What ends the header and handshake stage early: its time limit, or a newer connection
// taking its place. Either closes the socket under whatever is under way, and wakes the
// wait for a place to sign in. Used on the connection's strand only.
struct HandshakeCut {
  tcp::socket* socket = nullptr;  // the socket as it is held now; null once the stage is over
  std::optional<std::string> reason;
  std::shared_ptr<WakeSignal> wake;

  void cut(std::string why) {
    if (socket == nullptr || reason) return;
    reason = std::move(why);
    boost::system::error_code ignored;
    socket->close(ignored);
    if (wake) wake->notify();
  }
};

// TLS, then the peer session; the refusal reason when the connection never became a peer.
asio::awaitable<std::optional<std::string>> serve_public_connection(tcp::socket socket,
                                                                    std::shared_ptr<DeviceWsShared> server,
                                                                    std::shared_ptr<asio::ssl::context> tls,
                                                                    bool proxy_header, Admission admission) {
  const auto strand = co_await asio::this_coro::executor;
  auto cut = std::make_shared<HandshakeCut>();
  cut->socket = &socket;
  cut->wake = std::make_shared<WakeSignal>(strand);
  // One limit over the header, the handshake and the wait for a place to sign in.
  asio::steady_timer limit(strand, device_ws_timings().public_handshake_limit);
  limit.async_wait([cut](boost::system::error_code error) {
    if (!error) cut->cut("the handshake took too long");
  });
  // Its place among the connections in this stage, which a newer one takes once this one
  // stalls.
  static constexpr std::string_view displaced = "too many connections in their TLS handshake";
  const std::shared_ptr<Eviction> eviction = std::move(admission.eviction);
  WaitingPlace place = std::move(admission.place);
  if (eviction->evicted) cut->cut(std::string(displaced));
  eviction->act = [cut] { cut->cut(std::string(displaced)); };
  struct StageEnd {
    HandshakeCut& cut;
    asio::steady_timer& limit;
    WaitingPlace& place;
    ~StageEnd() { end(); }
    void end() {
      cut.socket = nullptr;
      limit.cancel();
      place.release();
    }
  } stage{*cut, limit, place};
  if (cut->reason) {
    stage.end();
    co_return *cut->reason;
  }

  // The peer speaks first, with a PROXY line or its TLS hello. Waiting for that without
  // taking it leaves both steps below as they were; a wait that fails leaves them to find out.
  boost::system::error_code unknown;
  if (socket.available(unknown) == 0) {
    char first = 0;
    auto [error, count] = co_await socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                                                        asio::as_tuple(asio::use_awaitable));
    if (!error && count > 0) place.advance(WaiterProgress::sent_handshake);
  }

  std::optional<PrefixedStream> prefixed;
  // Who the connection counts as among those waiting to sign in: the client a PROXY line
  // names, else the peer itself.
  std::string source = connection_source(socket);
  if (proxy_header) {
    auto header = co_await read_proxy_header(socket);
    if (!header) {
      stage.end();
      co_return cut->reason ? *cut->reason : header.error();
    }
    prefixed.emplace(std::move(header->stream));
    if (header->header_line) {
      device_ws_log_debug("stripped {}", core::unicode::to_valid_utf8(*header->header_line));
      if (auto named = core::device_ws::proxy_header_source(*header->header_line)) source = std::move(*named);
    }
  } else {
    prefixed.emplace(std::move(socket), std::string());
  }
  // The socket now lives inside the prefixed stream, and then inside TLS. Its TLS state is
  // made once its hello is in: a connection that stops short of that costs no more than its
  // socket meanwhile.
  cut->socket = &prefixed->next_layer();
  co_await wait_for_tls_hello(*prefixed);
  if (cut->reason) {
    stage.end();
    co_return *cut->reason;
  }
  TlsStream stream(std::move(*prefixed), *tls);
  tcp::socket& inner = stream.next_layer().next_layer();
  cut->socket = &inner;
  // Each flight of the server's handshake is an answer the peer owes its reply to, and the
  // time its reply takes shows its round trip.
  stream.next_layer().on_write([&place] { place.answered(); });
  stream.next_layer().on_read([&place] { place.heard(); });
  auto [handshake, unused] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
  stream.next_layer().on_write({});
  stream.next_layer().on_read({});
  if (cut->reason) {
    const std::string reason = *cut->reason;
    stage.end();
    co_return reason;
  }
  if (handshake) {
    stage.end();
    boost::system::error_code ignored;
    inner.close(ignored);
    co_return "the TLS handshake failed: " + handshake.message();
  }

  // Its part of the handshake is done; now it waits on the server for a place among those
  // waiting to authenticate, keeping its place here meanwhile, so that the connections that
  // wait so are never more than the places of this stage. Its handshake counts as its first
  // bytes there: its upgrade request follows it at once. The round trip it has shown here
  // goes with it.
  place.advance(WaiterProgress::awaits_server);
  const PlaceWait wait{*server->waiting_to_authenticate,
                       source,
                       [] { return WaiterProgress::sent_handshake; },
                       strand,
                       cut->wake,
                       std::chrono::steady_clock::time_point::max(),
                       [cut] { return cut->reason.has_value(); },
                       place.round_trip()};
  auto admitted = co_await wait_for_place(wait);
  stage.end();
  if (!admitted) {
    boost::system::error_code ignored;
    inner.close(ignored);
    co_return "too many connections waiting to authenticate";
  }
  co_return co_await serve_peer(std::move(stream), std::move(server), std::move(*admitted));
}

}  // namespace

asio::awaitable<std::expected<ProxyHeaderRead, std::string>> read_proxy_header(tcp::socket& socket) {
  std::string bytes;
  for (;;) {
    char byte = 0;
    auto [error, count] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (error || count == 0) {
      if (!error) error = asio::error::eof;
      co_return std::unexpected("the peer closed mid-header: " + error.message());
    }
    bytes.push_back(byte);
    const auto judged = core::device_ws::classify_proxy_header(bytes);
    switch (judged.decision) {
      case core::device_ws::ProxyHeaderDecision::need_more: continue;
      case core::device_ws::ProxyHeaderDecision::header: {
        std::string line = bytes.substr(0, judged.line_length);
        co_return ProxyHeaderRead{PrefixedStream(std::move(socket), bytes.substr(judged.consumed)), std::move(line)};
      }
      case core::device_ws::ProxyHeaderDecision::not_a_header:
      case core::device_ws::ProxyHeaderDecision::too_long:
        co_return ProxyHeaderRead{PrefixedStream(std::move(socket), std::move(bytes)), std::nullopt};
    }
  }
}

asio::awaitable<void> accept_device_connection(tcp::socket socket, std::shared_ptr<DeviceWsShared> server,
                                               std::shared_ptr<asio::ssl::context> tls, bool proxy_header,
                                               Admission admission) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (auto refusal = co_await serve_public_connection(std::move(socket), std::move(server), std::move(tls),
                                                      proxy_header, std::move(admission))) {
    device_ws_log_warn("connection refused: {}", *refusal);
  }
}

}  // namespace vantrel::supervisor::device_ws
