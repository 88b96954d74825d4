// The life of one peer, from a connected byte stream to its end: admission under the limit
// on connections waiting to authenticate, the WebSocket upgrade under its time limit, the
// output pump, and one loop over five sources (the authentication deadline, the keep-alive
// ping, the console tick, the console channel and the peer's messages), of which a fair
// random choice serves one per pass. The session never writes to the socket itself.
//
// Everything of one connection (session, pump, timers, reads) runs on the connection's own
// strand, so the peer's record and its WebSocket need no lock.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "core/device_ws/protocol.hpp"
#include "supervisor/device_ws/admission/place_wait.hpp"
#include "supervisor/device_ws/connection/close_watch_stream.hpp"
#include "supervisor/device_ws/connection/upgrade_request.hpp"
#include "supervisor/device_ws/console/fan_out.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/peer/dispatch.hpp"
#include "supervisor/device_ws/peer/progress.hpp"
#include "supervisor/device_ws/peer/pump.hpp"
#include "supervisor/device_ws/peer/senders.hpp"
#include "supervisor/device_ws/peer/state.hpp"
#include "supervisor/device_ws/peer/unsent_limit.hpp"
#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "supervisor/device_ws/runtime/shared_state.hpp"
#include "supervisor/device_ws/runtime/wake_signal.hpp"
#include "supervisor/device_ws/sign_in/membership.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/errors/device_ws_hooks.hpp"
#include "supervisor/log/limited.hpp"
#include "supervisor/sockets/tcp_info_counts.hpp"

namespace vantrel::supervisor::device_ws {

inline constexpr std::size_t peer_message_limit = 65'536;
inline constexpr std::size_t peer_write_buffer = 131'072;
// Outbox slots that must be free before a peer's next message is taken: the most that the
// answer to one message queues (an error and a close, or a history and a status).
inline constexpr std::size_t peer_answer_room = 4;
// How many times within its patience the bytes a peer acknowledged are looked at, while
// a write waits for it: one that stopped reading is closed at most a tenth late.
inline constexpr int progress_looks = 10;
// More bytes than a ping takes on the wire, in a TLS record too: a peer that acknowledged
// only that much since a round has taken nothing else.
inline constexpr std::uint64_t ping_bytes_slack = 256;

namespace detail {

// The result of the one read a session keeps in flight. Shared with the read's handler,
// which also keeps the stream alive until the read has ended.
struct PeerRead {
  bool in_flight = false;
  bool ready = false;
  boost::beast::error_code error;
  boost::beast::flat_buffer buffer;
  bool text = false;
};

template <class WebSocket>
void start_peer_read(const std::shared_ptr<WebSocket>& ws, const std::shared_ptr<PeerRead>& read,
                     const std::shared_ptr<WakeSignal>& wake) {
  read->in_flight = true;
  read->buffer.clear();
  // The handler runs on the connection's strand, beside the session that reads `read`.
  ws->async_read(read->buffer,
                 boost::asio::bind_executor(wake->executor(), [ws, read, weak = std::weak_ptr(wake)](
                                                                  boost::beast::error_code error, std::size_t) {
                   read->in_flight = false;
                   read->ready = true;
                   read->error = error;
                   read->text = ws->got_text();
                   if (auto wake = weak.lock()) wake->notify();
                 }));
}

// The upgrade: the request read and checked, then answered by the WebSocket layer.
// `arrived` is called once the request's first bytes are in.
template <class WebSocket>
boost::asio::awaitable<boost::beast::error_code> upgrade_peer(WebSocket& ws, const std::function<void()>& arrived) {
  auto request = co_await read_upgrade_request(ws.next_layer(), arrived);
  if (!request) co_return request.error();
  if (auto refused = check_upgrade_request(*request)) co_return refused;
  // The answer names no server software: the WebSocket layer fills in its own name and
  // version unless the field is there, so it is there and empty.
  ws.set_option(boost::beast::websocket::stream_base::decorator(
      [](boost::beast::websocket::response_type& response) { response.set(boost::beast::http::field::server, ""); }));
  auto [error] =
      co_await ws.async_accept(boost::asio::buffer(*request), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error;
}

enum class PeerSource { auth_deadline, ping, console_tick, broadcast, read };

}  // namespace detail

// The close reason of a peer dropped for taking too little of what it is sent.
inline constexpr std::string_view too_far_behind_reason = "too far behind";

// The end of a session. Dropping the record gives an unauthenticated peer's waiting count
// back and, with the session's own sending end, closes the outbox: the pump writes what is
// queued and closes the WebSocket. A peer too far behind is written only the end of the
// message under way and then a close that says why. A peer marked closing gets none of
// that: its pump is aborted. A peer that stops reading could hold the pump in its last
// write forever, so once its connection has acknowledged no byte for `grace` it is cut
// off, and so is one that still takes bytes `limit` after the end (however slowly it
// reads, what is left for it is bounded by the outbox). Otherwise what it sent and nobody
// read is taken first, so that the connection ends in order, not with a reset. The
// socket's close ends any read still pending.
template <class WebSocket>
boost::asio::awaitable<void> end_peer_session(std::optional<PeerState>& peer, PeerOutboxSender& own_outbox,
                                              PumpControl& pump, WebSocket& ws, std::chrono::milliseconds grace,
                                              std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const bool closing = peer && peer->closing;
  if (!closing && peer && peer->too_far_behind) {
    own_outbox.discard_queued();
    queue_peer_close(own_outbox, too_far_behind_reason);
  }
  peer.reset();
  own_outbox.reset();
  if (closing) pump.abort();
  const Clock::time_point ending = Clock::now();
  PeerProgress progress(boost::beast::get_lowest_layer(ws).native_handle(), grace / progress_looks, ending);
  for (;;) {
    const Clock::time_point now = Clock::now();
    progress.look(boost::beast::get_lowest_layer(ws).native_handle(), now);
    const Clock::time_point cut_off = std::min(progress.idle_since(ending) + grace, ending + limit);
    if (now >= cut_off) {
      pump.abort();
      co_await pump.wait_ended(Clock::time_point::max());
      break;
    }
    if (co_await pump.wait_ended(std::min(cut_off, progress.next_look()))) break;
  }
  ws.control_callback();
  if (!pump.aborted()) drain_input_under(ws);
  close_socket_under(ws);
}

// Upgrade and session over a connected stream, on the stream's strand, for a connection
// admitted among those waiting to authenticate. A refusal text when the connection never
// became a session, or when it lost its place among those waiting to authenticate.
template <class Stream>
boost::asio::awaitable<std::optional<std::string>> serve_peer(Stream stream, std::shared_ptr<DeviceWsShared> server,
                                                              Admission admission) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using Clock = std::chrono::steady_clock;
  using WebSocket = websocket::stream<CloseWatchStream<Stream>>;
  const DeviceWsTimings timings = device_ws_timings();
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  static constexpr std::string_view displaced = "too many connections waiting to authenticate";

  // Its place among the server's sessions once it is one, given back after everything else
  // of the session has gone.
  std::optional<SessionCount::Place> session_place;
  // Its place among those waiting to authenticate, which a newer connection takes once
  // this one stalls before it has authenticated.
  auto ws = std::make_shared<WebSocket>(CloseWatchStream<Stream>(std::move(stream)));
  const std::shared_ptr<Eviction> eviction = std::move(admission.eviction);
  if (eviction->evicted) {
    close_socket_under(*ws);
    co_return std::string(displaced);
  }
  eviction->act = [weak = std::weak_ptr(ws)] {
    if (auto ws = weak.lock()) close_socket_under(*ws);
  };
  AuthWaitGuard auth_wait = std::move(admission.place);

  // Upgrade, under a limit that closes the socket when it runs out.
  ws->read_message_max(peer_message_limit);
  ws->write_buffer_bytes(peer_write_buffer);
  {
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer limit(strand, timings.upgrade_limit);
    limit.async_wait([ws, timed_out](boost::beast::error_code error) {
      if (error) return;
      *timed_out = true;
      close_socket_under(*ws);
    });
    const boost::beast::error_code error =
        co_await detail::upgrade_peer(*ws, [&auth_wait] { auth_wait.advance(WaiterProgress::sent_handshake); });
    limit.cancel();
    if (eviction->evicted) co_return std::string(displaced);
    if (*timed_out) co_return "the upgrade took too long";
    if (error) {
      close_socket_under(*ws);
      co_return "upgrade failed: " + error.message();
    }
  }
  ws->next_layer().follow_frames();
  // Its token is due now, a round trip away: the answer to its upgrade is one it owes its
  // reply to.
  auth_wait.advance(WaiterProgress::upgraded);
  auth_wait.answered();

  // Set-up.
  session_place.emplace(server->sessions->open());
  PeerOutbox outbox = make_peer_outbox(strand);
  std::shared_ptr<PumpControl> pump = start_peer_pump(strand, ws, std::move(outbox.receiver));
  auto wake = std::make_shared<WakeSignal>(strand);
  std::function<void()> on_broadcast;
  if (auto gate = detail::current_runtime_gate()) {
    on_broadcast = [gate, weak = std::weak_ptr(wake)] { gate->post(notify_from_outside(weak)); };
  }
  auto broadcast = errors::rcon_broadcast().subscribe(std::move(on_broadcast));
  eviction->act = [weak = std::weak_ptr(wake)] {
    if (auto wake = weak.lock()) wake->notify();
  };
  std::optional<PeerState> peer(std::in_place);
  peer->server = server;
  peer->outbox = outbox.sender;
  peer->id = take_peer_id();
  peer->auth_wait = std::move(auth_wait);
  peer->read_patience = timings.read_patience;
  PeerOutboxSender own_outbox = std::move(outbox.sender);

  const Clock::time_point set_up = Clock::now();
  const Clock::time_point auth_deadline = set_up + timings.auth_window;
  Clock::time_point next_ping = set_up + timings.ping_period;
  Clock::time_point next_tick = set_up;
  auto alive = std::make_shared<bool>(true);
  // The bytes the peer had acknowledged when its last ping was queued, and whether that
  // ping found room.
  std::optional<std::uint64_t> acked_at_ping;
  bool ping_queued = false;
  PeerProgress progress(boost::beast::get_lowest_layer(*ws).native_handle(), timings.read_patience / progress_looks,
                        set_up);
  PeerUnsentLimit unsent_limit(boost::beast::get_lowest_layer(*ws).native_handle(), set_up);
  // Any pong keeps the peer alive; one that answers a probe also says how much of what it
  // was sent it has read, which may let more of its console go out.
  ws->control_callback([alive, delivery = peer->delivery, weak = std::weak_ptr(wake)](
                           websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    *alive = true;
    if (delivery->answered(std::string_view(payload.data(), payload.size()), Clock::now())) {
      if (auto wake = weak.lock()) wake->notify();
    }
  });
  auto read = std::make_shared<detail::PeerRead>();
  ConsoleFollow console_follow = ConsoleFollow::quiet;
  Clock::time_point follow_at = set_up;
  // The pump wakes the session once it has drained the outbox to half, when asked to.
  own_outbox.on_room([weak = std::weak_ptr(wake)] {
    if (auto wake = weak.lock()) wake->notify();
  });
  std::minstd_rand random(static_cast<std::uint32_t>(peer->id * 2654435761u) ^
                          static_cast<std::uint32_t>(set_up.time_since_epoch().count()));

  bool ended = false;
  bool evicted = false;
  // The keep-alive is a probe as well: a peer that answers only the latest of several pings
  // confirms with it every probe before it.
  const auto queue_ping = [&] {
    const TrySend sent = queue_keepalive(own_outbox, *peer->delivery, Clock::now());
    ping_queued = sent == TrySend::sent;
    if (sent == TrySend::closed) ended = true;
  };
  while (!ended) {
    if (eviction->evicted && !peer->authenticated) {
      queue_peer_close(peer->outbox, displaced);
      evicted = true;
      break;
    }
    if (!read->in_flight && !read->ready) detail::start_peer_read(ws, read, wake);
    const Clock::time_point now = Clock::now();
    // A write, or the answer to a probe, has waited this long, and meanwhile the connection
    // has acknowledged no byte and the peer has answered no probe: the peer reads nothing.
    // (One that takes its bytes slowly leaves a write waiting for long, yet its acknowledged
    // bytes move on; over loopback they may stand still for many seconds while it reads,
    // yet it answers the probes among what it reads.) A probe waits from when the peer could
    // have read it, not from when it was queued behind the lines it had still to read.
    std::optional<Clock::time_point> write_waiting = ws->next_layer().write_waiting_since();
    if (const auto probe_waiting = peer->delivery->waiting_since(now)) {
      write_waiting = write_waiting ? std::min(*write_waiting, *probe_waiting) : *probe_waiting;
    }
    if (write_waiting) progress.look(boost::beast::get_lowest_layer(*ws).native_handle(), now);
    const auto idle_since = [&] {
      const Clock::time_point idle = progress.idle_since(*write_waiting);
      const std::optional<Clock::time_point> answered = peer->delivery->last_answer();
      return answered ? std::max(idle, *answered) : idle;
    };
    if (write_waiting && now - idle_since() >= timings.read_patience) {
      device_ws_log_info("dropping a peer that reads nothing");
      supervisor::log_limited("A browser read nothing for {} seconds while messages waited for it; closing it.",
                              std::chrono::duration<double>(timings.read_patience).count());
      peer->too_far_behind = true;
      break;
    }
    const bool auth_enabled = !peer->authenticated;
    const bool tick_enabled = !peer->subscriptions.empty();
    // The console is read at each tick and, between ticks, as fast as the peer takes its
    // lines: once the pump has drained the outbox to half while lines are owed, and soon
    // again while the console prints.
    const bool console_due =
        tick_enabled &&
        (now >= next_tick || (console_follow == ConsoleFollow::owed && peer->outbox.drained_to_half(true)) ||
         (console_follow == ConsoleFollow::held && peer->delivery->console_room(peer->outbox.bytes_put(), now) > 0) ||
         (console_follow == ConsoleFollow::printing && now >= follow_at));
    // What the peer sends, and what is relayed to it, waits while its answers would not fit:
    // a peer that does not read is not read either.
    const bool read_held = read->ready && !read->error && !peer->outbox.has_room(peer_answer_room);
    const bool broadcast_held = broadcast.ready() && !peer->outbox.has_room(peer_answer_room + 1);
    const std::array<bool, 5> ready = {
        auth_enabled && now >= auth_deadline, now >= next_ping,          console_due,
        broadcast.ready() && !broadcast_held, read->ready && !read_held,
    };
    if (std::none_of(ready.begin(), ready.end(), [](bool r) { return r; })) {
      Clock::time_point deadline = next_ping;
      if (auth_enabled) deadline = std::min(deadline, auth_deadline);
      if (tick_enabled) deadline = std::min(deadline, next_tick);
      if (tick_enabled && console_follow == ConsoleFollow::printing) deadline = std::min(deadline, follow_at);
      if (tick_enabled && console_follow == ConsoleFollow::owed) peer->outbox.want_room(true);
      if (read_held || broadcast_held) peer->outbox.want_room();
      // A write under way, or about to be, is looked at again when it would have waited
      // too long, and the bytes the peer took meanwhile from time to time.
      if (write_waiting) {
        deadline = std::min({deadline, idle_since() + timings.read_patience, progress.next_look()});
      } else if (peer->outbox.queued() > 0) {
        deadline = std::min(deadline, now + timings.read_patience);
      }
      co_await wake->wait_until(deadline);
      continue;
    }
    const std::size_t first = random() % ready.size();
    std::size_t chosen = first;
    while (!ready[chosen]) chosen = (chosen + 1) % ready.size();

    switch (static_cast<detail::PeerSource>(chosen)) {
      case detail::PeerSource::auth_deadline:
        queue_peer_json(*peer, core::device_ws::device_error_json("Authentication timed out"));
        queue_peer_close(peer->outbox, "auth timeout");
        ended = true;
        break;
      case detail::PeerSource::ping:
        // A tick taken late is taken once; the next comes one period after it.
        next_ping = Clock::now() + timings.ping_period;
        // A token that has expired, or whose key is no longer held, ends the session even
        // while nothing else is sent.
        if (!peer_token_still_accepted(*peer)) {
          ended = true;
        } else if (*alive) {
          *alive = false;
          acked_at_ping = supervisor::tcp_bytes_acked(boost::beast::get_lowest_layer(*ws).native_handle());
          // A full outbox loses the ping; the next tick then drops the peer unless a pong
          // came meanwhile, or the peer is still taking bytes.
          queue_ping();
        } else if (const auto acked = supervisor::tcp_bytes_acked(boost::beast::get_lowest_layer(*ws).native_handle());
                   acked && acked_at_ping && *acked > *acked_at_ping + ping_bytes_slack) {
          // Its pong is still to come: the ping waits behind what the peer is still taking,
          // slowly, which a peer that has gone or hangs would not. A ping the outbox lost is
          // sent again.
          acked_at_ping = acked;
          if (!ping_queued) queue_ping();
        } else {
          device_ws_log_info("terminating a peer that missed a ping round");
          peer->closing = true;
        }
        break;
      case detail::PeerSource::console_tick:
        // Ticks missed while the session was busy, or while it followed nothing, are
        // taken one after another until it is on time again.
        if (now >= next_tick) next_tick += timings.console_tick;
        // How fast the peer takes what it is sent decides how much the kernel holds for it,
        // and how many of its console lines wait in its outbox.
        unsent_limit.look(boost::beast::get_lowest_layer(*ws).native_handle(), now);
        peer->outbox.set_console_bytes(unsent_limit.console_bytes());
        co_await drop_followings_without_rights(*peer);
        console_follow = fan_out_console(*peer);
        if (console_follow == ConsoleFollow::printing) follow_at = Clock::now() + console_follow_period;
        break;
      case detail::PeerSource::broadcast: {
        // A report of lost items changes nothing.
        auto received = broadcast.try_receive();
        if (received.status == BroadcastStatus::item) relay_rcon_broadcast(*peer, *received.item);
        break;
      }
      case detail::PeerSource::read:
        read->ready = false;
        if (read->error == websocket::error::closed) {
          ended = true;
        } else if (read->error) {
          device_ws_log_debug("read failed: {}", read->error.message());
          ended = true;
        } else if (!read->text && !peer->authenticated) {
          // Before it has signed in a peer may send its token and nothing else.
          queue_peer_json(*peer, core::device_ws::device_error_json("Not authenticated"));
          queue_peer_close(peer->outbox, "not authenticated");
          ended = true;
        } else if (read->text) {
          // Its token is being checked now (anything else ends the connection at once).
          if (!peer->authenticated) peer->auth_wait.advance(WaiterProgress::awaits_server);
          const std::string text = boost::beast::buffers_to_string(read->buffer.data());
          read->buffer.clear();
          if (!co_await dispatch_peer_message(*peer, text)) ended = true;
        }
        break;
    }
    if (peer->closing || peer->too_far_behind) ended = true;
    // Late ticks are all due at once, and the loop only suspends when nothing is due: one
    // turn of the strand per step lets the pump write what the step queued, and the reads
    // complete, while the session catches up.
    if (!ended) co_await asio::post(strand, asio::use_awaitable);
  }

  co_await end_peer_session(peer, own_outbox, *pump, *ws, timings.pump_grace, timings.pump_limit);
  if (evicted) co_return std::string(displaced);
  co_return std::nullopt;
}

// The task of one loopback connection, once it has its place.
boost::asio::awaitable<void> run_peer_session(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<DeviceWsShared> server, Admission admission);

}  // namespace vantrel::supervisor::device_ws
