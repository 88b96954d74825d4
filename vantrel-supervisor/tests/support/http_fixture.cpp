#include "support/http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "supervisor/http/test_network.hpp"

namespace vantrel::test {
namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr auto kSlice = std::chrono::milliseconds(50);

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view reason_phrase(int status) {
  static const std::map<int, std::string_view> reasons{{200, "OK"},
                                                       {204, "No Content"},
                                                       {206, "Partial Content"},
                                                       {301, "Moved Permanently"},
                                                       {302, "Found"},
                                                       {303, "See Other"},
                                                       {307, "Temporary Redirect"},
                                                       {308, "Permanent Redirect"},
                                                       {400, "Bad Request"},
                                                       {401, "Unauthorized"},
                                                       {403, "Forbidden"},
                                                       {404, "Not Found"},
                                                       {408, "Timeout"},
                                                       {416, "Range Not Satisfiable"},
                                                       {425, "Too Early"},
                                                       {429, "Too Many Requests"},
                                                       {500, "Internal Server Error"},
                                                       {502, "Bad Gateway"},
                                                       {503, "Service Unavailable"}};
  auto it = reasons.find(status);
  return it == reasons.end() ? std::string_view("Status") : it->second;
}

const std::string& pattern_block() {
  static const std::string block = [] {
    std::string b(1 << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return b;
  }();
  return block;
}

// One accepted connection, plain or TLS.
class Connection {
 public:
  Connection(int fd, SSL_CTX* ctx, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  bool handshake() {
    if (ssl_ == nullptr) return true;
    for (;;) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      int e = SSL_get_error(ssl_, r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !wait_ready(e == SSL_ERROR_WANT_READ))
        return false;
    }
  }

  // Appends what arrives to `into`; false when the peer left or the fixture stops.
  bool read_some(std::string& into) {
    char buf[16384];
    for (;;) {
      if (ssl_ != nullptr) {
        int r = SSL_read(ssl_, buf, sizeof buf);
        if (r > 0) {
          into.append(buf, static_cast<std::size_t>(r));
          return true;
        }
        int e = SSL_get_error(ssl_, r);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !wait_ready(e == SSL_ERROR_WANT_READ)) {
          return false;
        }
      } else {
        ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          into.append(buf, static_cast<std::size_t>(r));
          return true;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(true)) return false;
      }
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !wait_ready(e == SSL_ERROR_WANT_READ)) {
          return false;
        }
      } else {
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!wait_ready(false)) return false;
          continue;
        }
        return false;
      }
    }
    return true;
  }

  // Sends the TLS close notice; a plain connection needs none.
  void close_cleanly() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  // Holds the connection open, sending nothing, until the peer leaves or the fixture stops.
  void hold() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (r > 0) {
        char c;
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0) return;
        // TLS records of a closing client: drain them and keep watching.
        std::string ignored;
        if (!read_some(ignored)) return;
      }
    }
  }

 private:
  // Waits for the socket in slices so that a stopping fixture is noticed.
  bool wait_ready(bool for_read) {
    while (!stopping_) {
      pollfd p{fd_, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
      int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  const std::atomic<bool>& stopping_;
};

bool parse_head(std::string_view head, FixtureRequest& request) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(at, end - at);
    at = end + 2;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.headers.emplace_back(lower(h.substr(0, colon)), std::string(value));
  }
  return true;
}

void pause_for(std::chrono::milliseconds delay, const std::atomic<bool>& stopping) {
  auto end = std::chrono::steady_clock::now() + delay;
  while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::min(delay, kSlice));
}

}  // namespace

std::optional<std::string> FixtureRequest::header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

FixtureBody FixtureBody::text(std::string content) {
  auto shared = std::make_shared<const std::string>(std::move(content));
  return FixtureBody{shared->size(), [shared](std::uint64_t offset, std::span<char> out) {
                       std::memcpy(out.data(), shared->data() + offset, out.size());
                     }};
}

FixtureBody FixtureBody::pattern(std::uint64_t size) {
  return FixtureBody{size, [](std::uint64_t offset, std::span<char> out) {
                       const std::string& block = pattern_block();
                       std::size_t done = 0;
                       while (done < out.size()) {
                         std::size_t at = static_cast<std::size_t>((offset + done) % block.size());
                         std::size_t n = std::min(out.size() - done, block.size() - at);
                         std::memcpy(out.data() + done, block.data() + at, n);
                         done += n;
                       }
                     }};
}

std::string FixtureBody::bytes(std::uint64_t offset, std::uint64_t count) const {
  std::string out(static_cast<std::size_t>(count), '\0');
  if (count > 0) fill(offset, std::span<char>(out.data(), out.size()));
  return out;
}

FixtureReply FixtureReply::text(int status, std::string body, std::string content_type) {
  FixtureReply reply;
  reply.status = status;
  reply.body = FixtureBody::text(std::move(body));
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  return reply;
}

FixtureReply FixtureReply::redirect(int status, std::string location) {
  FixtureReply reply = text(status, "moved");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

FixtureReply& FixtureReply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FixtureReply ranged_reply(const FixtureBody& body, const FixtureRequest& request) {
  FixtureReply reply;
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  auto range = request.header("range");
  if (!range || !range->starts_with("bytes=")) {
    reply.body = body;
    return reply;
  }
  std::string_view spec = std::string_view(*range).substr(6);
  auto dash = spec.find('-');
  std::uint64_t first = 0;
  std::uint64_t last = body.size == 0 ? 0 : body.size - 1;
  std::from_chars(spec.data(), spec.data() + dash, first);
  if (dash + 1 < spec.size()) {
    std::from_chars(spec.data() + dash + 1, spec.data() + spec.size(), last);
    last = std::min(last, body.size == 0 ? 0 : body.size - 1);
  }
  if (first >= body.size) {
    reply.status = 416;
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size));
    return reply;
  }
  reply.status = 206;
  reply.headers.emplace_back(
      "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(body.size));
  FixtureBody whole = body;
  reply.body = FixtureBody{
      last - first + 1, [whole, first](std::uint64_t offset, std::span<char> out) { whole.fill(first + offset, out); }};
  return reply;
}

struct HttpFixture::State {
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;  // set before the listener starts, then only read
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex lock;  // guards routes, log, workers, connections
  std::map<std::string, FixtureHandler, std::less<>> routes;
  std::vector<FixtureRequest> log;
  std::vector<std::thread> workers;
  std::uint64_t connections = 0;

  ~State() {
    if (tls != nullptr) SSL_CTX_free(tls);
    if (listen_fd >= 0) ::close(listen_fd);
  }

  void serve(int fd, std::uint64_t number);
  // False when the connection must end after this reply.
  bool answer(Connection& conn, const FixtureRequest& request);
};

bool HttpFixture::State::answer(Connection& conn, const FixtureRequest& request) {
  FixtureHandler handler;
  {
    std::lock_guard guard(lock);
    log.push_back(request);
    auto it = routes.find(request.path);
    if (it != routes.end()) handler = it->second;
  }
  FixtureReply reply = handler ? handler(request) : FixtureReply::text(404, "no route");
  pause_for(reply.delay, stopping);
  if (stopping) return false;

  bool client_closes = lower(request.header("connection").value_or("")) == "close";
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  switch (reply.framing) {
    case FixtureReply::Framing::length:
      head += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size)) + "\r\n";
      break;
    case FixtureReply::Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case FixtureReply::Framing::until_close: head += "Connection: close\r\n"; break;
  }
  if (client_closes && reply.framing != FixtureReply::Framing::until_close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!conn.write_all(head)) return false;

  std::uint64_t limit = reply.body.size;
  if (reply.cut_after) limit = std::min(limit, *reply.cut_after);
  if (reply.stall_after) limit = std::min(limit, *reply.stall_after);
  std::string piece;
  for (std::uint64_t sent = 0; sent < limit;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - sent));
    piece.resize(n);
    reply.body.fill(sent, std::span<char>(piece.data(), n));
    if (reply.framing == FixtureReply::Framing::chunked) {
      char size_line[32];
      auto [end, ec] = std::to_chars(size_line, size_line + sizeof size_line, n, 16);
      std::string framed = std::string(size_line, end) + "\r\n" + piece + "\r\n";
      if (!conn.write_all(framed)) return false;
    } else if (!conn.write_all(piece)) {
      return false;
    }
    sent += n;
    if (stopping) return false;
  }
  if (reply.stall_after) {
    conn.hold();
    return false;
  }
  if (reply.cut_after) return false;  // closed without a close notice
  if (reply.framing == FixtureReply::Framing::chunked && !conn.write_all("0\r\n\r\n")) return false;
  if (reply.framing == FixtureReply::Framing::until_close) {
    conn.close_cleanly();
    return false;
  }
  return !client_closes;
}

void HttpFixture::State::serve(int fd, std::uint64_t number) {
  // A write to a client that has left must fail with EPIPE, not end the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  Connection conn(fd, tls, stopping);
  if (!conn.handshake()) return;
  std::string buffer;
  while (!stopping) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!conn.read_some(buffer)) return;
    }
    FixtureRequest request;
    if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) return;
    buffer.erase(0, head_end + 4);
    std::size_t length = 0;
    if (auto cl = request.header("content-length")) std::from_chars(cl->data(), cl->data() + cl->size(), length);
    while (buffer.size() < length) {
      if (!conn.read_some(buffer)) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    request.connection = number;
    if (!answer(conn, request)) return;
  }
}

namespace {

SSL_CTX* make_server_context(const TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  bool ok = ctx != nullptr && cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("fixture: TLS identity");
  }
  return ctx;
}

}  // namespace

HttpFixture::HttpFixture() : HttpFixture(nullptr) {}

HttpFixture::HttpFixture(const TlsIdentity& identity) : HttpFixture(make_server_context(identity)) {}

HttpFixture::HttpFixture(SSL_CTX* tls) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.tls = tls;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) throw std::runtime_error("fixture: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 64) != 0) {
    throw std::runtime_error("fixture: bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([state = state_] {
    while (!state->stopping) {
      pollfd p{state->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
      int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard guard(state->lock);
      std::uint64_t number = ++state->connections;
      state->workers.emplace_back([state, fd, number] { state->serve(fd, number); });
    }
  });
}

HttpFixture::~HttpFixture() { stop(); }

void HttpFixture::route(std::string path, FixtureHandler handler) {
  std::lock_guard guard(state_->lock);
  state_->routes[std::move(path)] = std::move(handler);
}

std::uint16_t HttpFixture::port() const { return state_->port; }

std::string HttpFixture::url(std::string_view path, std::string_view host) const {
  return std::string(state_->tls != nullptr ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(state_->port) + std::string(path);
}

std::vector<FixtureRequest> HttpFixture::requests() const {
  std::lock_guard guard(state_->lock);
  return state_->log;
}

std::vector<FixtureRequest> HttpFixture::requests_to(std::string_view path) const {
  std::vector<FixtureRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::uint64_t HttpFixture::connections() const {
  std::lock_guard guard(state_->lock);
  return state_->connections;
}

void HttpFixture::stop() {
  state_->stopping = true;
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(state_->lock);
    workers.swap(state_->workers);
  }
  for (auto& w : workers) w.join();
}

TestNetworkScope::TestNetworkScope() {
  supervisor::http::use_test_network(supervisor::http::TestNetwork{
      .trusted_root_pem = shared_test_ca().root_pem, .loopback_names = shared_test_names(), .standard_https_port = {}});
}

TestNetworkScope::TestNetworkScope(std::uint16_t standard_https_port) {
  supervisor::http::use_test_network(supervisor::http::TestNetwork{.trusted_root_pem = shared_test_ca().root_pem,
                                                                   .loopback_names = shared_test_names(),
                                                                   .standard_https_port = standard_https_port});
}

TestNetworkScope::~TestNetworkScope() { supervisor::http::use_test_network(std::nullopt); }

}  // namespace vantrel::test
