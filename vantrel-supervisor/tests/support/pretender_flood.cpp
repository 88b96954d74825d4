#include "support/pretender_flood.hpp"

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/raw_ws_client.hpp"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// Longer than any test runs: the destructor cuts each wait short.
constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

constexpr std::string_view kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr std::string_view kProxyLine = "PROXY TCP4 203.0.113.9 10.0.0.1 40000 8443\r\n";

// The first flight of a TLS client: its hello, made without a connection.
std::string tls_hello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* tls = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(tls, in, out);
  SSL_set_connect_state(tls);
  SSL_set_tlsext_host_name(tls, "device.test");
  (void)SSL_do_handshake(tls);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(size));
  SSL_free(tls);
  SSL_CTX_free(context);
  ERR_clear_error();
  return hello;
}

// Sends `bytes` one a second, as long as the server says nothing; false once it has.
bool trickle(RawWsClient& peer, std::string_view bytes) {
  for (const char byte : bytes) {
    peer.send_bytes(std::string_view(&byte, 1));
    if (peer.readable_within(1s)) return false;
  }
  return true;
}

}  // namespace

// One connection's pretence, up to the end the server gives it.
void PretenderFlood::pretend(RawWsClient& peer, Pretence pretence, bool tls) {
  switch (pretence) {
    case Pretence::silent_after_upgrade:
    case Pretence::text_not_json:
    case Pretence::auth_without_token:
      if (tls && !peer.start_tls(kForever)) return;
      if (peer.upgrade(kForever) != 101) return;
      if (pretence == Pretence::text_not_json) peer.send_text("hello");
      if (pretence == Pretence::auth_without_token) peer.send_text(R"({"type":"auth"})");
      break;
    case Pretence::trickled_request:
      if (tls && !peer.start_tls(kForever)) return;
      (void)trickle(peer, kUpgradeRequest);
      break;
    case Pretence::tls_hello_then_silence: peer.send_bytes(tls_hello()); break;
    case Pretence::trickled_proxy_line: (void)trickle(peer, kProxyLine); break;
  }
  if (pretence == Pretence::silent_after_upgrade) {
    // Upgraded, it is told why it is closed.
    for (;;) {
      const FrameRead read = peer.read_frame(kForever);
      if (read.outcome != FrameOutcome::frame) return;
      if (read.frame.opcode == 8 && read.frame.close_reason() == kDisplacedReason) ++displaced_;
    }
  }
  (void)peer.wait_ended(kForever);
}

std::string_view pretence_name(Pretence pretence) {
  switch (pretence) {
    case Pretence::silent_after_upgrade: return "a valid upgrade, then silence";
    case Pretence::text_not_json: return "a valid upgrade, then a frame that is not JSON";
    case Pretence::auth_without_token: return "a valid upgrade, then an auth without a token";
    case Pretence::trickled_request: return "the upgrade request a byte a second";
    case Pretence::tls_hello_then_silence: return "a TLS hello, then silence";
    case Pretence::trickled_proxy_line: return "a PROXY line a byte a second";
  }
  return "";
}

std::string_view pretence_identifier(Pretence pretence) {
  switch (pretence) {
    case Pretence::silent_after_upgrade: return "silent_after_upgrade";
    case Pretence::text_not_json: return "text_not_json";
    case Pretence::auth_without_token: return "auth_without_token";
    case Pretence::trickled_request: return "trickled_request";
    case Pretence::tls_hello_then_silence: return "tls_hello_then_silence";
    case Pretence::trickled_proxy_line: return "trickled_proxy_line";
  }
  return "unknown";
}

std::optional<Pretence> pretence_named(std::string_view identifier) {
  for (const Pretence pretence :
       {Pretence::silent_after_upgrade, Pretence::text_not_json, Pretence::auth_without_token,
        Pretence::trickled_request, Pretence::tls_hello_then_silence, Pretence::trickled_proxy_line}) {
    if (pretence_identifier(pretence) == identifier) return pretence;
  }
  return std::nullopt;
}

PretenderFlood::PretenderFlood(std::uint16_t port, std::size_t connections, Pretence pretence, bool tls)
    : sockets_(connections, -1) {
  threads_.reserve(connections);
  for (std::size_t slot = 0; slot < connections; ++slot) {
    threads_.emplace_back([this, slot, port, pretence, tls] { run(slot, port, pretence, tls); });
  }
}

PretenderFlood::~PretenderFlood() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    for (const int fd : sockets_) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (auto& thread : threads_) thread.join();
}

bool PretenderFlood::hold(std::size_t slot, int fd) {
  std::lock_guard guard(lock_);
  if (stopping_) return false;
  sockets_[slot] = fd;
  return true;
}

void PretenderFlood::let_go(std::size_t slot) {
  std::lock_guard guard(lock_);
  sockets_[slot] = -1;
}

void PretenderFlood::run(std::size_t slot, std::uint16_t port, Pretence pretence, bool tls) {
  for (bool first = true;; first = false) {
    std::optional<RawWsClient> peer;
    try {
      peer.emplace(port);
    } catch (const std::exception&) {
      return;  // the server has gone
    }
    if (!hold(slot, peer->native_handle())) return;
    if (!first) ++reopened_;
    pretend(*peer, pretence, tls);
    let_go(slot);
  }
}

}  // namespace vantrel::test
