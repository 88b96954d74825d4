#include "supervisor/restic/repository/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "supervisor/restic/repository/retry.hpp"
#include "supervisor/signals/sigpipe_held.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor::restic {
namespace {

struct ProbeSslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct ProbeContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

struct RepositoryProbe::Context {
  std::unique_ptr<SSL_CTX, ProbeContextFree> tls;
};

struct RepositoryProbe::Attempt {
  unique_fd socket;
  std::unique_ptr<SSL, ProbeSslFree> tls;  // once connected
  Clock::time_point began;
};

std::string repository_server_name(std::string_view repository) {
  const std::string host_and_port = restic_repository_host(repository);
  std::string_view host = host_and_port;
  if (host.starts_with('[')) return {};  // an IPv6 address
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  const std::string name(host);
  in_addr v4{};
  if (name.empty() || ::inet_pton(AF_INET, name.c_str(), &v4) == 1) return {};
  return name;
}

RepositoryProbe::RepositoryProbe(std::string server_name, std::chrono::milliseconds interval)
    : server_name_(std::move(server_name)), interval_(interval) {
  std::unique_ptr<SSL_CTX, ProbeContextFree> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) {
    ERR_clear_error();
    return;
  }
  // Nothing is sent over the connection: the handshake itself is the answer sought.
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  context_ = std::make_unique<Context>(Context{std::move(tls)});
}

RepositoryProbe::~RepositoryProbe() = default;

std::unique_ptr<RepositoryProbe::Attempt> RepositoryProbe::begin(const TcpFarEnd& target, Clock::time_point now) const {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (target.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(target.port);
    std::memcpy(&v4->sin_addr, target.address.data(), 4);
    length = sizeof *v4;
  } else if (target.family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(target.port);
    std::memcpy(&v6->sin6_addr, target.address.data(), target.address.size());
    length = sizeof *v6;
  } else {
    return nullptr;
  }
  unique_fd socket(::socket(target.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return nullptr;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
    return nullptr;
  }
  auto attempt = std::make_unique<Attempt>();
  attempt->socket = std::move(socket);
  attempt->began = now;
  return attempt;
}

RepositoryProbe::Outcome RepositoryProbe::advance(Attempt& attempt) const {
  if (!attempt.tls) {
    pollfd connecting{attempt.socket.get(), POLLOUT, 0};
    const int ready = ::poll(&connecting, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Outcome::pending;
    int error = 0;
    socklen_t size = sizeof error;
    if (ready < 0 || ::getsockopt(attempt.socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return Outcome::failed;
    }
    attempt.tls.reset(SSL_new(context_->tls.get()));
    if (!attempt.tls || SSL_set_fd(attempt.tls.get(), attempt.socket.get()) != 1 ||
        (!server_name_.empty() && SSL_set_tlsext_host_name(attempt.tls.get(), server_name_.c_str()) != 1)) {
      ERR_clear_error();
      return Outcome::failed;
    }
    SSL_set_connect_state(attempt.tls.get());
  }
  // A server that resets the connection must not end this process through SIGPIPE.
  SigpipeHeld held;
  ERR_clear_error();
  const int done = SSL_do_handshake(attempt.tls.get());
  if (done == 1) return Outcome::answered;
  const int reason = SSL_get_error(attempt.tls.get(), done);
  const int system_error = errno;
  ERR_clear_error();
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return Outcome::pending;
  if (reason == SSL_ERROR_SYSCALL && system_error == EPIPE) held.note_broken_pipe();
  return Outcome::failed;
}

bool RepositoryProbe::step(const TcpFarEnd& target, Clock::time_point now) {
  if (!context_) return false;
  if (attempt_ && now - attempt_->began >= try_limit) attempt_.reset();
  if (!attempt_) {
    if (last_began_ && now - *last_began_ < interval_) return false;
    last_began_ = now;
    attempt_ = begin(target, now);
    if (!attempt_) return false;
  }
  const Outcome outcome = advance(*attempt_);
  if (outcome != Outcome::pending) attempt_.reset();
  return outcome == Outcome::answered;
}

void RepositoryProbe::stop() { attempt_.reset(); }

}  // namespace vantrel::supervisor::restic
