// A local HTTP and HTTPS server for tests, on 127.0.0.1 at a free port.
//
// Each path gets a handler that answers a request with a scripted reply: any status and
// headers, bodies of any size framed by length, by chunks or by closing, a declared
// length that is a lie, a connection cut after some bytes, a body that stalls, a delay
// before the answer. Every request is recorded with its headers and the number of the
// connection that carried it. Connections are kept alive between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

struct ssl_ctx_st;

namespace vantrel::test {

struct FixtureRequest {
  std::string method;
  std::string target;                                        // path and query, as sent
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::uint64_t connection = 0;  // the connection that carried it, numbered from 1

  // The first header of that name (any case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A body produced piece by piece, so that large ones take no memory.
struct FixtureBody {
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, std::span<char> out)> fill;

  [[nodiscard]] static FixtureBody text(std::string content);
  // Deterministic bytes that do not repeat within a mebibyte.
  [[nodiscard]] static FixtureBody pattern(std::uint64_t size);
  [[nodiscard]] std::string bytes(std::uint64_t offset, std::uint64_t count) const;
  [[nodiscard]] std::string all() const { return bytes(0, size); }
};

struct FixtureReply {
  enum class Framing { length, chunked, until_close };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  FixtureBody body;
  Framing framing = Framing::length;
  // Content-Length to claim instead of the body's size.
  std::optional<std::uint64_t> declared_length;
  // Close the connection, without a TLS close notice, after this many body bytes.
  std::optional<std::uint64_t> cut_after;
  // Send this many body bytes, then nothing more until the client leaves or the fixture
  // stops.
  std::optional<std::uint64_t> stall_after;
  // Wait before the status line.
  std::chrono::milliseconds delay{0};

  [[nodiscard]] static FixtureReply text(int status, std::string body, std::string content_type = "text/plain");
  [[nodiscard]] static FixtureReply redirect(int status, std::string location);
  FixtureReply& with_header(std::string name, std::string value);
};

using FixtureHandler = std::function<FixtureReply(const FixtureRequest&)>;

// The reply of a file server to the request's Range header ("bytes=N-" or "bytes=N-M"):
// 206 with Content-Range, 416 with "bytes */size" past the end, 200 without a range.
[[nodiscard]] FixtureReply ranged_reply(const FixtureBody& body, const FixtureRequest& request);

class HttpFixture {
 public:
  // Plain HTTP.
  HttpFixture();
  // HTTPS with this certificate and key.
  explicit HttpFixture(const TlsIdentity& identity);
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;
  ~HttpFixture();

  // Requests for this exact path (query ignored) go to the handler; unrouted paths get 404.
  void route(std::string path, FixtureHandler handler);

  [[nodiscard]] std::uint16_t port() const;
  // "http(s)://{host}:{port}{path}".
  [[nodiscard]] std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  [[nodiscard]] std::vector<FixtureRequest> requests() const;
  [[nodiscard]] std::vector<FixtureRequest> requests_to(std::string_view path) const;
  [[nodiscard]] std::uint64_t connections() const;

  // Ends every connection and the listener; also done by the destructor.
  void stop();

 private:
  explicit HttpFixture(ssl_ctx_st* tls);
  struct State;
  std::shared_ptr<State> state_;
};

// The HTTP client's test network for the life of the object: the shared test CA is
// trusted, `shared_test_names()` lead to 127.0.0.1 and every other address is refused.
class TestNetworkScope {
 public:
  TestNetworkScope();
  // Also: https addresses on those names without a port reach 127.0.0.1 at this port
  // (an HTTPS fixture's), for services whose addresses may carry no port.
  explicit TestNetworkScope(std::uint16_t standard_https_port);
  TestNetworkScope(const TestNetworkScope&) = delete;
  TestNetworkScope& operator=(const TestNetworkScope&) = delete;
  ~TestNetworkScope();
};

}  // namespace vantrel::test
