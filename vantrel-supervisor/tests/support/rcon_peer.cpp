#include "support/rcon_peer.hpp"

#include <future>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/asio_loopback_server.hpp"
#include "support/watched_state.hpp"

namespace vantrel::supervisor::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::int32_t type_login = 3;
constexpr std::int32_t type_command = 2;
constexpr std::int32_t type_answer = 0;
// Larger than any client sends; a bigger size field means the stream is out of step.
constexpr std::int32_t largest_accepted_packet = 1 << 20;

struct Packet {
  std::int32_t id = 0;
  std::int32_t type = 0;
  std::string body;
};

void put_le32(std::string& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xFFu));
}

std::int32_t get_le32(const unsigned char* bytes) {
  return static_cast<std::int32_t>(std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                                   (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24));
}

std::string encode(std::int32_t id, std::int32_t type, std::string_view body) {
  std::string packet;
  put_le32(packet, static_cast<std::int32_t>(body.size() + 10));
  put_le32(packet, id);
  put_le32(packet, type);
  packet.append(body);
  packet.append(2, '\0');
  return packet;
}

asio::awaitable<std::optional<Packet>> read_packet(tcp::socket& socket) {
  unsigned char size_field[4];
  auto [error, n] = co_await asio::async_read(socket, asio::buffer(size_field), use_tuple);
  if (error) co_return std::nullopt;
  const std::int32_t size = get_le32(size_field);
  if (size < 10 || size > largest_accepted_packet) co_return std::nullopt;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  std::tie(error, n) = co_await asio::async_read(socket, asio::buffer(bytes), use_tuple);
  if (error) co_return std::nullopt;
  Packet packet;
  packet.id = get_le32(bytes.data());
  packet.type = get_le32(bytes.data() + 4);
  const std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + 8, bytes.size() - 8);
  packet.body = std::string(rest.substr(0, rest.find('\0')));
  co_return packet;
}

asio::awaitable<bool> write_bytes(tcp::socket& socket, std::string bytes) {
  auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  co_return !error;
}

}  // namespace

struct SourceRconPeer::Impl {
  Options options;

  struct Seen {
    Behaviour behaviour;
    std::vector<Command> commands;
    std::size_t accepted = 0;
    std::size_t open = 0;
    std::size_t logins = 0;
  };
  WatchedState<Seen> seen;

  // Last, so that sessions torn down with its context still find the members above.
  AsioLoopbackServer server;

  void take(tcp::socket socket) {
    boost::system::error_code error;
    socket.set_option(tcp::no_delay(true), error);
    seen.change([](Seen& s) { ++s.accepted, ++s.open; });
    asio::co_spawn(server.io, serve(std::move(socket)), asio::detached);
  }

  asio::awaitable<void> answer(tcp::socket& socket, const Packet& command, const Behaviour& behaviour) {
    const std::string reply = options.answer ? options.answer(command.body) : command.body;
    switch (behaviour.mode) {
      case Mode::answer: {
        std::string bytes;
        const std::size_t step = std::max<std::size_t>(options.fragment_bytes, 1);
        std::size_t at = 0;
        do {
          bytes += encode(command.id, type_answer, std::string_view(reply).substr(at, step));
          at += step;
        } while (at < reply.size());
        co_await write_bytes(socket, std::move(bytes));
        co_return;
      }
      case Mode::drop_mid_answer: {
        std::string bytes = encode(command.id, type_answer, reply.empty() ? std::string("x") : reply);
        bytes.resize(bytes.size() / 2);
        co_await write_bytes(socket, std::move(bytes));
        socket.close();
        co_return;
      }
      case Mode::bad_size: {
        std::string bytes;
        put_le32(bytes, behaviour.bad_size);
        put_le32(bytes, command.id);
        put_le32(bytes, type_answer);
        bytes.append(2, '\0');
        co_await write_bytes(socket, std::move(bytes));
        co_return;
      }
      case Mode::flood_reply:
      case Mode::flood_foreign: {
        const std::int32_t id = behaviour.mode == Mode::flood_reply ? command.id : command.id + 1000;
        std::string block;
        for (int i = 0; i < 16; ++i) block += encode(id, type_answer, std::string(4096, 'f'));
        while (co_await write_bytes(socket, block)) {
        }
        socket.close();
        co_return;
      }
      case Mode::close_on_command: socket.close(); co_return;
      case Mode::silent: co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    server.sockets.insert(&socket);
    bool logged_in = false;
    for (;;) {
      const auto packet = co_await read_packet(socket);
      if (!packet) break;
      if (packet->type == type_login) {
        logged_in = packet->body == options.password;
        std::string bytes;
        if (options.empty_packet_before_login_answer) bytes += encode(packet->id, type_answer, {});
        bytes += encode(logged_in ? packet->id : -1, type_command, {});
        if (logged_in) seen.change([](Seen& s) { ++s.logins; });
        if (!co_await write_bytes(socket, std::move(bytes))) break;
        continue;
      }
      // A server takes nothing but a login from a client that has not logged in.
      if (!logged_in) break;
      Behaviour behaviour;
      seen.change([&](Seen& s) {
        s.commands.push_back({packet->id, packet->body});
        behaviour = s.behaviour;
      });
      if (behaviour.delay > std::chrono::milliseconds::zero()) {
        asio::steady_timer timer(server.io, behaviour.delay);
        co_await timer.async_wait(use_tuple);
      }
      co_await answer(socket, *packet, behaviour);
      if (!socket.is_open()) break;
    }
    server.sockets.erase(&socket);
    seen.change([](Seen& s) { --s.open; });
  }
};

std::expected<std::unique_ptr<SourceRconPeer>, std::string> SourceRconPeer::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (auto listening = impl->server.listen(impl->options.port); !listening) {
    return std::unexpected("could not listen for RCON clients: " + listening.error());
  }
  impl->server.run([&running = *impl](tcp::socket socket) { running.take(std::move(socket)); });
  return std::unique_ptr<SourceRconPeer>(new SourceRconPeer(std::move(impl)));
}

SourceRconPeer::SourceRconPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SourceRconPeer::~SourceRconPeer() { stop(); }

std::uint16_t SourceRconPeer::port() const { return impl_->server.port; }

std::string SourceRconPeer::address() const { return impl_->server.address(); }

void SourceRconPeer::set_behaviour(Behaviour behaviour) {
  impl_->seen.change([&](Impl::Seen& s) { s.behaviour = behaviour; });
}

void SourceRconPeer::drop_connections() {
  if (!impl_->server.thread.joinable()) return;
  std::promise<void> done;
  asio::post(impl_->server.io, [this, &done] {
    for (tcp::socket* socket : impl_->server.sockets) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void SourceRconPeer::stop() { impl_->server.stop(); }

std::size_t SourceRconPeer::connections_accepted() const {
  return impl_->seen.read([](const Impl::Seen& s) { return s.accepted; });
}

std::size_t SourceRconPeer::open_connections() const {
  return impl_->seen.read([](const Impl::Seen& s) { return s.open; });
}

std::size_t SourceRconPeer::logins() const {
  return impl_->seen.read([](const Impl::Seen& s) { return s.logins; });
}

std::vector<SourceRconPeer::Command> SourceRconPeer::commands() const {
  return impl_->seen.read([](const Impl::Seen& s) { return s.commands; });
}

bool SourceRconPeer::wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->seen.wait_for(limit, [&](const Impl::Seen& s) { return s.commands.size() >= count; });
}

bool SourceRconPeer::wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return impl_->seen.wait_for(limit, [&](const Impl::Seen& s) { return s.open == count; });
}

}  // namespace vantrel::supervisor::testing
