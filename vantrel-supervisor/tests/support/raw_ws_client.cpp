#include "support/raw_ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

namespace vantrel::test {

std::optional<std::uint16_t> WsFrame::close_code() const {
  if (opcode != 8 || payload.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

std::string WsFrame::close_reason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }

namespace {

// OpenSSL writes to the socket with plain write(), so a write to a connection the server
// has closed raises SIGPIPE, which would end the test program. The signal is held back for
// the length of one TLS call, and one that call raised is taken off before it is let
// through again; the call then fails as any write to a closed connection does.
class HeldBackPipeSignal {
 public:
  HeldBackPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  HeldBackPipeSignal(const HeldBackPipeSignal&) = delete;
  HeldBackPipeSignal& operator=(const HeldBackPipeSignal&) = delete;
  ~HeldBackPipeSignal() {
    sigset_t pending;
    sigpending(&pending);
    if (!already_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      (void)sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t before_{};
  bool already_pending_ = false;
};

}  // namespace

RawWsClient::RawWsClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawWsClient::RawWsClient(RawWsClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      tls_context_(std::exchange(other.tls_context_, nullptr)),
      tls_(std::exchange(other.tls_, nullptr)),
      pending_(std::move(other.pending_)),
      upgrade_head_(std::move(other.upgrade_head_)),
      ended_(other.ended_),
      reset_seen_(other.reset_seen_) {}

RawWsClient::~RawWsClient() { close(); }

void RawWsClient::close() {
  if (tls_ != nullptr) SSL_free(tls_);
  if (tls_context_ != nullptr) SSL_CTX_free(tls_context_);
  tls_ = nullptr;
  tls_context_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawWsClient::start_tls(std::chrono::milliseconds limit) {
  tls_context_ = SSL_CTX_new(TLS_client_method());
  if (tls_context_ == nullptr) return false;
  SSL_CTX_set_verify(tls_context_, SSL_VERIFY_NONE, nullptr);
  // A read that meets only a handshake message answers "nothing yet" instead of blocking.
  SSL_CTX_clear_mode(tls_context_, SSL_MODE_AUTO_RETRY);
  tls_ = SSL_new(tls_context_);
  if (tls_ == nullptr) return false;
  SSL_set_fd(tls_, fd_);
  SSL_set_tlsext_host_name(tls_, "device.test");
  const timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const bool connected = [this] {
    HeldBackPipeSignal held;
    return SSL_connect(tls_) == 1;
  }();
  const timeval forever{0, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  ERR_clear_error();
  return connected;
}

void RawWsClient::shutdown_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawWsClient::reset() {
  if (fd_ < 0) return;
  const linger abort_at_once{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
  close();
}

void RawWsClient::send_bytes(std::string_view bytes) {
  if (tls_ != nullptr) {
    HeldBackPipeSignal held;
    if (!bytes.empty() && SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) <= 0) ERR_clear_error();
    return;
  }
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;  // the server has gone; what it saw is what the test looks at
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool RawWsClient::receive_some() {
  char chunk[65536];
  if (tls_ != nullptr) {
    const int got = [&] {
      HeldBackPipeSignal held;  // a read may answer the server, as TLS 1.3 does a key update
      return SSL_read(tls_, chunk, sizeof chunk);
    }();
    if (got > 0) {
      pending_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    const int error = SSL_get_error(tls_, got);
    ERR_clear_error();
    if (error == SSL_ERROR_SYSCALL && errno == ECONNRESET) reset_seen_ = true;
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }
  const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  if (got < 0 && errno == EINTR) return true;
  if (got < 0 && errno == ECONNRESET) reset_seen_ = true;
  if (got <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

bool RawWsClient::wait_readable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool RawWsClient::fill(std::size_t count, std::chrono::steady_clock::time_point deadline) {
  while (pending_.size() < count) {
    if (ended_) return false;
    if ((tls_ == nullptr || SSL_pending(tls_) == 0) && !wait_readable(deadline)) return false;
    if (!receive_some()) {
      ended_ = true;
      return false;
    }
  }
  return true;
}

int RawWsClient::upgrade(std::chrono::milliseconds limit) {
  send_bytes(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end = std::string::npos;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(pending_.size() + 1, deadline)) return 0;
  }
  const std::string head = pending_.substr(0, end);
  upgrade_head_ = head;
  pending_.erase(0, end + 4);
  if (head.size() < 12) return 0;
  return std::stoi(head.substr(9, 3));
}

void RawWsClient::send_frame(std::uint8_t opcode, std::string_view payload, bool masked) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | static_cast<char>(payload.size())));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  if (masked) {
    std::random_device random;
    unsigned char mask[4];
    for (auto& byte : mask) byte = static_cast<unsigned char>(random());
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  } else {
    frame.append(payload);
  }
  send_bytes(frame);
}

FrameRead RawWsClient::read_frame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto stop = [&]() { return FrameRead{ended_ ? FrameOutcome::ended : FrameOutcome::timed_out, {}}; };
  if (!fill(2, deadline)) return stop();
  const auto first = static_cast<unsigned char>(pending_[0]);
  const auto second = static_cast<unsigned char>(pending_[1]);
  std::size_t header = 2;
  std::uint64_t length = second & 0x7F;
  if (length == 126) {
    header = 4;
    if (!fill(header, deadline)) return stop();
    length = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
  } else if (length == 127) {
    header = 10;
    if (!fill(header, deadline)) return stop();
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(pending_[i]);
  }
  if (second & 0x80) header += 4;  // servers never mask, but read it right if one did
  if (!fill(header + length, deadline)) return stop();
  FrameRead read{FrameOutcome::frame, {}};
  read.frame.opcode = first & 0x0F;
  read.frame.fin = (first & 0x80) != 0;
  read.frame.payload = pending_.substr(header, length);
  pending_.erase(0, header + length);
  return read;
}

bool RawWsClient::wait_ended(std::chrono::milliseconds limit, std::string* received) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended_) {
    if (!fill(pending_.size() + 1, deadline) && !ended_) break;
  }
  if (received != nullptr) *received = pending_;
  return ended_;
}

bool RawWsClient::readable_within(std::chrono::milliseconds limit) {
  if (!pending_.empty() || ended_ || (tls_ != nullptr && SSL_pending(tls_) > 0)) return true;
  pollfd watch{fd_, POLLIN, 0};
  return ::poll(&watch, 1, static_cast<int>(limit.count())) > 0;
}

bool RawWsClient::tls_close_seen() const {
  return tls_ != nullptr && (SSL_get_shutdown(tls_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

bool RawWsClient::wait_socket_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!wait_readable(deadline)) return false;
    char byte = 0;
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0 && errno == ECONNRESET) reset_seen_ = true;
    return got == 0;
  }
}

bool RawWsClient::reset_by_closed_server(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0) return errno == ECONNRESET || errno == EPIPE;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // No events asked for: poll wakes only at an error (the reset) or a hang-up. A byte the
    // server read before it closed its socket draws no reset, so another follows in a while.
    pollfd watch{fd_, 0, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      return error == ECONNRESET || (watch.revents & POLLHUP) != 0;
    }
  }
}

void RawWsClient::shrink_receive_buffer() { set_receive_buffer(1); }

void RawWsClient::set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

}  // namespace vantrel::test
