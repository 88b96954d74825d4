#include "supervisor/device_ws/tls/stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace vantrel::supervisor::device_ws {
namespace detail {
namespace {

TlsCore& core_of(BIO* bio) { return *static_cast<TlsCore*>(BIO_get_data(bio)); }

int bio_read(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  TlsCore& core = core_of(bio);
  const auto got = core.next.read_now(out, static_cast<std::size_t>(size), core.socket_error);
  if (got) return static_cast<int>(*got);  // 0: the end of the stream
  if (!core.socket_error) BIO_set_retry_read(bio);
  return -1;
}

int bio_write(BIO* bio, const char* bytes, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  TlsCore& core = core_of(bio);
  const auto sent = core.next.write_now(bytes, static_cast<std::size_t>(size), core.socket_error);
  if (sent && *sent > 0) return static_cast<int>(*sent);
  if (!core.socket_error) BIO_set_retry_write(bio);
  return -1;
}

long bio_control(BIO*, int command, long, void*) {
  // Nothing is held here to flush; every other question is answered "no".
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO over a connection's stream; made once for the process.
const BIO_METHOD* stream_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "device connection");
    if (made == nullptr) return made;
    BIO_meth_set_read(made, bio_read);
    BIO_meth_set_write(made, bio_write);
    BIO_meth_set_ctrl(made, bio_control);
    BIO_meth_set_create(made, bio_create);
    return made;
  }();
  return method;
}

}  // namespace

TlsCore::~TlsCore() {
  if (ssl != nullptr) SSL_free(ssl);
}

void begin_tls_call(TlsCore& core) {
  ERR_clear_error();
  core.socket_error.clear();
}

TlsStep judge_tls_call(TlsCore& core, int result, std::size_t moved) {
  TlsStep step;
  if (result > 0) {
    step.moved = moved;
    return step;
  }
  switch (SSL_get_error(core.ssl, result)) {
    case SSL_ERROR_WANT_READ: step.want = TlsStep::Want::read; break;
    case SSL_ERROR_WANT_WRITE: step.want = TlsStep::Want::write; break;
    case SSL_ERROR_ZERO_RETURN: step.error = boost::asio::error::eof; break;
    case SSL_ERROR_SYSCALL:
      step.error =
          core.socket_error ? core.socket_error : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
      break;
    default: {
      const unsigned long error = ERR_get_error();
      if (core.socket_error) {
        step.error = core.socket_error;
      } else if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The peer closed without TLS's own close first, as the TLS layers around name it.
        step.error = boost::asio::ssl::error::stream_truncated;
      } else {
        step.error = boost::system::error_code(static_cast<int>(error), boost::asio::error::get_ssl_category());
      }
      break;
    }
  }
  ERR_clear_error();
  return step;
}

}  // namespace detail

TlsStream::TlsStream(PrefixedStream next, boost::asio::ssl::context& context)
    : core_(std::make_unique<detail::TlsCore>(std::move(next))) {
  const BIO_METHOD* method = detail::stream_bio_method();
  if (method == nullptr) return;
  SSL* ssl = SSL_new(context.native_handle());
  if (ssl == nullptr) return;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    return;
  }
  BIO_set_data(bio, core_.get());
  SSL_set_bio(ssl, bio, bio);
  // A write is done once a record of it has gone, and may be tried again from another copy
  // of its bytes; record buffers are given back whenever they empty.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl);
  core_->ssl = ssl;
}

void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& error) {
  SSL* ssl = stream.native_handle();
  if (ssl != nullptr && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
    // Its close_notify, if the socket takes it now; the peer's is not waited for.
    ERR_clear_error();
    (void)SSL_shutdown(ssl);
    ERR_clear_error();
  }
  error.clear();
  stream.lowest_layer().close(error);
}

}  // namespace vantrel::supervisor::device_ws
