// RCON round trips on loopback: commands on a kept connection (the periodic "list"
// queries) and on a connection per command, beside a raw TCP ping-pong of the same sizes
// as the physical limit, apart and in one run with their ratio.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "supervisor/rcon/kept_connections.hpp"
#include "supervisor/rcon/source_rcon.hpp"

namespace {

using namespace vantrel::supervisor;

constexpr std::string_view command = "list";
constexpr std::string_view answer = "There are 0 of a max of 20 players online: ";
constexpr std::size_t command_packet_bytes = 4 + 10 + command.size();
constexpr std::size_t answer_packet_bytes = 4 + 10 + answer.size();

bool read_all(int fd, void* into, std::size_t count) {
  auto* at = static_cast<char*>(into);
  while (count > 0) {
    const ssize_t n = ::recv(fd, at, count, 0);
    if (n <= 0) return false;
    at += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string packet(std::int32_t id, std::int32_t type, std::string_view body) {
  std::string out;
  for (std::int32_t field : {static_cast<std::int32_t>(body.size() + 10), id, type}) {
    char bytes[4];
    std::memcpy(bytes, &field, 4);  // x86-64 is little-endian, as the protocol
    out.append(bytes, 4);
  }
  out.append(body);
  out.append(2, '\0');
  return out;
}

// Serves one connection at a time on 127.0.0.1 with `serve` until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        active_ = fd;
        serve_(fd);
        active_ = -1;
        ::close(fd);
      }
    });
  }

  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (const int fd = active_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  std::atomic<int> active_{-1};
  std::string address_;
  std::thread thread_;
};

// Reads whatever has arrived and answers every whole packet in it, so that, like the raw
// ping-pong's server, it takes one read and one write per command.
void serve_rcon(int fd) {
  std::string inbox;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return;
    inbox.append(piece, static_cast<std::size_t>(n));
    std::size_t at = 0;
    std::string replies;
    while (inbox.size() - at >= 12) {
      std::int32_t header[3];
      std::memcpy(header, inbox.data() + at, sizeof header);
      const std::size_t whole = 4 + static_cast<std::size_t>(header[0]);
      if (inbox.size() - at < whole) break;
      replies += header[2] == 3 ? packet(header[1], 2, {}) : packet(header[1], 0, answer);
      at += whole;
    }
    inbox.erase(0, at);
    if (!replies.empty() && !write_all(fd, replies)) return;
  }
}

void serve_ping_pong(int fd) {
  const std::string pong(answer_packet_bytes, 'p');
  std::string ping(command_packet_bytes, '\0');
  while (read_all(fd, ping.data(), ping.size())) {
    if (!write_all(fd, pong)) return;
  }
}

void BM_RconKeptConnection(benchmark::State& state) {
  LoopbackServer server(serve_rcon);
  const RconTarget target{server.address(), "secret"};
  for (auto _ : state) {
    auto reply = rcon_tcp_command(target, command, std::chrono::seconds(2));
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
  forget_rcon_connection(target);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RconKeptConnection)->Iterations(10000)->UseRealTime();

void BM_RconConnectionPerCommand(benchmark::State& state) {
  LoopbackServer server(serve_rcon);
  const RconTarget target{server.address(), "secret"};
  for (auto _ : state) {
    auto reply = rcon_tcp_command_once(target, command, std::chrono::seconds(2));
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RconConnectionPerCommand)->Iterations(2000)->UseRealTime();

// A plain TCP connection to "127.0.0.1:port", without delay, as the clients make.
int connect_raw(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) std::abort();
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void BM_RawTcpPingPong(benchmark::State& state) {
  LoopbackServer server(serve_ping_pong);
  const int fd = connect_raw(server.address());
  const std::string ping(command_packet_bytes, 'q');
  std::string pong(answer_packet_bytes, '\0');
  for (auto _ : state) {
    if (!write_all(fd, ping) || !read_all(fd, pong.data(), pong.size())) state.SkipWithError("ping-pong failed");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTcpPingPong)->Iterations(10000)->UseRealTime();

// The kept connection and the raw ping-pong in one run, in alternating blocks so that a
// change of the machine's load falls on both ("speed_vs_raw_ping_pong": 1 is as fast as
// the raw exchange of the same sizes).
void BM_RconKeptBesideRawPingPong(benchmark::State& state) {
  constexpr int block = 2000;
  LoopbackServer rcon_server(serve_rcon);
  LoopbackServer raw_server(serve_ping_pong);
  const RconTarget target{rcon_server.address(), "secret"};
  const int fd = connect_raw(raw_server.address());
  const std::string ping(command_packet_bytes, 'q');
  std::string pong(answer_packet_bytes, '\0');
  if (!rcon_tcp_command(target, command, std::chrono::seconds(2))) state.SkipWithError("no login");
  using Clock = std::chrono::steady_clock;
  double kept_s = 0;
  double raw_s = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    for (int i = 0; i < block; ++i) {
      auto reply = rcon_tcp_command(target, command, std::chrono::seconds(2));
      if (!reply) state.SkipWithError(reply.error().c_str());
      benchmark::DoNotOptimize(reply);
    }
    const auto kept_end = Clock::now();
    for (int i = 0; i < block; ++i) {
      if (!write_all(fd, ping) || !read_all(fd, pong.data(), pong.size())) state.SkipWithError("ping-pong failed");
    }
    kept_s += std::chrono::duration<double>(kept_end - began).count();
    raw_s += std::chrono::duration<double>(Clock::now() - kept_end).count();
  }
  ::close(fd);
  forget_rcon_connection(target);
  const double commands = static_cast<double>(state.iterations()) * block;
  state.counters["kept_us"] = 1e6 * kept_s / commands;
  state.counters["raw_us"] = 1e6 * raw_s / commands;
  state.counters["speed_vs_raw_ping_pong"] = raw_s / kept_s;
}
BENCHMARK(BM_RconKeptBesideRawPingPong)->Iterations(10)->UseRealTime();

// A server that answers every command with full-size fragments of its id and never stops.
void serve_endless_reply(int fd) {
  for (;;) {
    std::int32_t header[3];
    if (!read_all(fd, header, sizeof header)) return;
    std::string rest(static_cast<std::size_t>(header[0]) - 8, '\0');
    if (!read_all(fd, rest.data(), rest.size())) return;
    if (header[2] == 3) {
      if (!write_all(fd, packet(header[1], 2, {}))) return;
      continue;
    }
    std::string block;
    for (int i = 0; i < 16; ++i) block += packet(header[1], 0, std::string(4096, 'f'));
    while (write_all(fd, block)) {
    }
    return;
  }
}

// A server that answers with one reply of `size` bytes in full-size fragments.
std::function<void(int)> serve_reply_of(std::size_t size) {
  return [size](int fd) {
    for (;;) {
      std::int32_t header[3];
      if (!read_all(fd, header, sizeof header)) return;
      std::string rest(static_cast<std::size_t>(header[0]) - 8, '\0');
      if (!read_all(fd, rest.data(), rest.size())) return;
      if (header[2] == 3) {
        if (!write_all(fd, packet(header[1], 2, {}))) return;
        continue;
      }
      std::string reply;
      for (std::size_t sent = 0; sent < size; sent += 4096) {
        reply += packet(header[1], 0, std::string(std::min<std::size_t>(4096, size - sent), 'r'));
      }
      if (!write_all(fd, reply)) return;
    }
  };
}

// Resident memory of this process, in bytes: `field` "VmRSS:" now, "VmHWM:" the highest
// since the last reset.
double resident_bytes(const char* field) {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) kib = std::strtod(line + std::strlen(field), nullptr);
  }
  std::fclose(file);
  return kib * 1024;
}

// Starts the highest resident memory again from what is resident now.
void reset_peak_resident() {
  if (std::FILE* file = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", file);
    std::fclose(file);
  }
}

// What one command costs when the server floods its reply, beside a server that sends a
// legitimate reply just under the limit: both end within the reply limit, in time and in
// memory ("peak_growth_MiB": how far this process's resident memory rose above where it
// stood before the loop; the legitimate reply's server builds its reply in this process
// too).
void BM_RconFloodedReply(benchmark::State& state) {
  const bool flood = state.range(0) == 1;
  LoopbackServer server(flood ? std::function<void(int)>(serve_endless_reply)
                              : serve_reply_of(rcon_max_reply_bytes - 4096));
  const RconTarget target{server.address(), "secret"};
  reset_peak_resident();
  const double resident_before = resident_bytes("VmRSS:");
  for (auto _ : state) {
    auto reply = rcon_tcp_command(target, command, std::chrono::seconds(15));
    if (reply.has_value() == flood) state.SkipWithError("the command did not end as expected");
    benchmark::DoNotOptimize(reply);
  }
  state.counters["peak_growth_MiB"] = (resident_bytes("VmHWM:") - resident_before) / (1024.0 * 1024.0);
  forget_rcon_connection(target);
}
BENCHMARK(BM_RconFloodedReply)->Arg(0)->Arg(1)->ArgNames({"flood"})->Iterations(20)->UseRealTime();

}  // namespace
