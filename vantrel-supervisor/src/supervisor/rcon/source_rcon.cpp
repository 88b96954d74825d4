#include "supervisor/rcon/source_rcon.hpp"

#include <optional>

#include "supervisor/rcon/failure_texts.hpp"
#include "supervisor/rcon/rcon_packet.hpp"

namespace vantrel::supervisor {
namespace {

using std::chrono::milliseconds;

// A reply body this long may be one fragment of a longer reply.
constexpr std::size_t rcon_full_fragment_bytes = 4086;
// How long a fragment may trail the previous one before the reply counts as complete.
constexpr milliseconds rcon_fragment_wait{150};

constexpr std::int32_t rcon_login_id = 1;
constexpr std::int32_t rcon_once_command_id = 2;
constexpr std::int32_t rcon_once_end_marker_id = 3;
constexpr std::int32_t rcon_last_command_id = 2147483646;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::unexpected<RconFailure> fail_with(RconFailure::Kind kind, std::string text = {}) {
  return std::unexpected(RconFailure{kind, std::move(text)});
}

using RconClock = std::chrono::steady_clock;

// What one exchange may still take: its time and the packets it may pass over. A server
// that floods the connection with packets of no concern, or trickles them so that no
// single read times out, runs out of both. Time spent waiting for the reply's share of a
// budget is the process's, not the server's: the exchange gets it back, and the waits
// themselves end with the command's own time limit, so an exchange takes at most twice
// its limit.
class RconExchangeBudget {
 public:
  explicit RconExchangeBudget(std::chrono::seconds limit)
      : limit_end_(RconClock::now() + limit), deadline_(limit_end_) {}

  // False once the time is up.
  [[nodiscard]] bool in_time() const { return RconClock::now() < deadline_; }
  // Counts one packet passed over; false once too many were, or the time is up.
  [[nodiscard]] bool skip() { return ++skipped_ <= rcon_max_skipped_packets && in_time(); }
  // Makes `share` cover `bytes`, waiting for it at most until the command's time limit.
  [[nodiscard]] bool hold(RconReplyShare& share, std::size_t bytes) {
    if (bytes <= share.held()) return true;
    const auto asked = RconClock::now();
    const bool held = share.hold(bytes, limit_end_);
    deadline_ += RconClock::now() - asked;
    return held;
  }

 private:
  RconClock::time_point limit_end_;
  RconClock::time_point deadline_;
  std::size_t skipped_ = 0;
};

// Appends a fragment unless the reply would outgrow its limit (the not-answering text),
// or its share (when given) cannot cover its bytes within the command's time limit (the
// memory text). A reply of several fragments has its buffer reserved once, at the second,
// at the limit: the pages it never fills are never touched and cost no memory, and the
// reply is never copied into a larger buffer, which would hold it twice for a moment and
// leave the smaller buffers behind in the allocator.
std::optional<std::string_view> append_within_limit(std::string& reply, std::string_view fragment,
                                                    RconReplyShare* share, RconExchangeBudget& budget) {
  const std::size_t needed = reply.size() + fragment.size();
  if (needed > rcon_max_reply_bytes) return rcon_text::not_answering;
  if (share != nullptr && !budget.hold(*share, needed)) return rcon_text::memory_busy;
  if (!reply.empty() && needed > reply.capacity()) reply.reserve(rcon_max_reply_bytes);
  reply.append(fragment);
  return std::nullopt;
}

std::expected<TcpSocket, std::string> connect_and_log_in(const RconTarget& target, std::chrono::seconds limit,
                                                         RconExchangeBudget& budget) {
  const auto address = parse_socket_address(target.address);
  if (!address) return fail(rcon_text::invalid_address);
  auto connected = connect_tcp(*address, limit);
  if (!connected) return fail(rcon_text::not_answering);
  TcpSocket socket = std::move(*connected);
  // Best effort: a socket without these settings still works, only less promptly.
  set_receive_time_limit(socket.fd(), limit);
  set_send_time_limit(socket.fd(), limit);
  set_no_delay(socket.fd());

  if (auto written = rcon_write_packet(socket.fd(), rcon_login_id, rcon_type_login, target.password); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Source servers send an empty answer packet before the login answer; only the
  // login answer counts.
  for (;;) {
    auto packet = rcon_read_packet(socket.fd());
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (packet->type != rcon_type_command) {
      if (!budget.skip()) return fail(rcon_text::not_answering);
      continue;
    }
    if (packet->id == -1) return fail(rcon_text::refused_password);
    return socket;
  }
}

}  // namespace

std::string rcon_not_answering_error() { return std::string(rcon_text::not_answering); }

std::string rcon_no_reply_error() { return std::string(rcon_text::no_reply); }

std::expected<std::string, std::string> rcon_tcp_command_once(const RconTarget& target, std::string_view command,
                                                              std::chrono::seconds limit, RconReplyShare* share) {
  if (command.size() > rcon_max_command_bytes) return fail(rcon_text::too_long);
  RconExchangeBudget budget(limit);
  auto socket = connect_and_log_in(target, limit, budget);
  if (!socket) return std::unexpected(std::move(socket.error()));
  const int fd = socket->fd();

  if (auto written = rcon_write_packet(fd, rcon_once_command_id, rcon_type_command, command); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The server answers commands in order, so the answer to this empty command marks
  // the end of the reply however many packets it took.
  if (auto written = rcon_write_packet(fd, rcon_once_end_marker_id, rcon_type_command, {}); !written) {
    return std::unexpected(std::move(written.error()));
  }
  std::string reply;
  for (;;) {
    if (!budget.in_time()) return fail(rcon_text::not_answering);
    auto packet = rcon_read_packet(fd);
    if (!packet) return std::unexpected(std::move(packet.error()));
    if (packet->id == rcon_once_end_marker_id) break;
    if (packet->type == rcon_type_answer) {
      if (const auto refused = append_within_limit(reply, packet->body, share, budget)) return fail(*refused);
    } else if (!budget.skip()) {
      return fail(rcon_text::not_answering);
    }
  }
  return reply;
}

std::expected<RconConnection, std::string> rcon_open_connection(const RconTarget& target, std::chrono::seconds limit) {
  RconExchangeBudget budget(limit);
  auto socket = connect_and_log_in(target, limit, budget);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return RconConnection{std::move(*socket), 2, limit, {}};
}

std::expected<std::string, RconFailure> rcon_command_on_connection(RconConnection& connection, std::string_view command,
                                                                   std::chrono::seconds limit, RconReplyShare* share) {
  RconExchangeBudget budget(limit);
  const std::int32_t id = connection.next_id;
  connection.next_id = id >= rcon_last_command_id ? 2 : id + 1;
  const int fd = connection.socket.fd();
  if (connection.time_limit != limit) {
    set_receive_time_limit(fd, limit);
    set_send_time_limit(fd, limit);
    connection.time_limit = limit;
  }
  RconInbox& inbox = connection.inbox;

  if (!rcon_write_packet(fd, id, rcon_type_command, command)) return fail_with(RconFailure::Kind::lost);
  // The first read tells "no answer in time" (the command may still have run) apart from
  // a connection the server has dropped (a restart: worth reconnecting). Bytes already
  // read are an answer to an earlier command at least.
  if (inbox.empty()) {
    const auto got = rcon_receive(fd, inbox);
    if (!got) return fail_with(is_time_out(got.error()) ? RconFailure::Kind::no_reply : RconFailure::Kind::lost);
    if (*got == 0) return fail_with(RconFailure::Kind::lost);
  }

  // A server that will not stop sending gets its connection dropped: the caller closes
  // it on any failure but `lost`, without trying again.
  auto flooded = [] { return fail_with(RconFailure::Kind::text, rcon_not_answering_error()); };
  std::string reply;
  for (;;) {
    auto packet = rcon_read_packet(fd, inbox);
    if (!packet) return fail_with(RconFailure::Kind::text, std::move(packet.error()));
    if (packet->id != id) {  // a late answer to an earlier command
      if (!budget.skip()) return flooded();
      continue;
    }
    reply = std::move(packet->body);
    break;
  }
  if (share != nullptr && !budget.hold(*share, reply.capacity())) {
    return fail_with(RconFailure::Kind::text, std::string(rcon_text::memory_busy));
  }
  if (reply.size() < rcon_full_fragment_bytes) return reply;

  // Fragments carry no marker of the last one: more of the reply is whatever arrives
  // with the same id soon after. The wait is the poll's, so the socket keeps its limit.
  for (;;) {
    if (!budget.in_time()) return flooded();
    if (inbox.empty()) {
      const auto more = wait_readable(fd, rcon_fragment_wait);
      if (!more && is_time_out(more.error())) break;
      if (!more) return fail_with(RconFailure::Kind::text, rcon_not_answering_error());
      const auto got = rcon_receive(fd, inbox);
      if (!got || *got == 0) return fail_with(RconFailure::Kind::text, rcon_not_answering_error());
    }
    auto packet = rcon_read_packet(fd, inbox);
    if (!packet) return fail_with(RconFailure::Kind::text, std::move(packet.error()));
    if (packet->id != id) break;
    if (const auto refused = append_within_limit(reply, packet->body, share, budget)) {
      return fail_with(RconFailure::Kind::text, std::string(*refused));
    }
  }
  return reply;
}

}  // namespace vantrel::supervisor
