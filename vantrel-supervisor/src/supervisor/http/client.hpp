// The HTTP client every download and service request goes through, on libcurl.
//
// A `Client` holds settings and a pool of event loops (curl multi handles); the
// connections a loop keeps alive are reused by later requests, from any thread. A request
// blocks its caller: `send` returns once the final answer's head has arrived, and the
// body is then pulled piece by piece with `Response::read`. Every wait is bounded by a
// `Wait`: a deadline, a stop question asked between short slices, or both.
//
// Redirects are followed here, one by one, so that a policy can judge each target with
// the list of addresses visited so far. Headers marked sensitive are dropped when a
// redirect leaves the origin they were meant for, and no header or address ever reaches
// a diagnostic.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor::http {

// `delete_` is DELETE (the keyword takes the plain name); like GET it sends no body.
enum class Method { get, post, patch, delete_ };

struct Header {
  std::string name;
  std::string value;
  // Credentials: never carried across a redirect to another origin.
  bool sensitive = false;
};

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<Header> headers;
  // Sent with post and patch; ignored with get and delete_.
  std::optional<std::string> body;
};

// How long a call may wait for the network.
struct Wait {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Asked between slices; true ends the wait at once.
  std::function<bool()> stop;
  std::chrono::milliseconds slice{100};

  [[nodiscard]] static Wait at_most(std::chrono::milliseconds limit);
  [[nodiscard]] static Wait until_stopped(std::function<bool()> stop, std::chrono::milliseconds slice);
};

// Judges one redirect: nothing to follow it, otherwise the reason it is refused. `visited`
// holds the requested address and every address already redirected to.
using RedirectPolicy =
    std::function<std::optional<std::string>(std::string_view target, std::span<const std::string> visited)>;

// Follows at most `follows` redirects and refuses the next one with "too many redirects".
[[nodiscard]] RedirectPolicy limit_redirects(std::size_t follows);

enum class SchemeRule { https_only, http_or_https };

struct ClientSettings {
  std::optional<std::string> user_agent;  // no User-Agent header when absent
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(300)};
  SchemeRule schemes = SchemeRule::http_or_https;
  RedirectPolicy redirects;  // empty: limit_redirects(10)
};

struct SendError {
  enum class Kind {
    transport,  // no answer: address, scheme, header, connection, TLS, protocol
    redirect,   // a redirect was refused
    timed_out,  // the wait's deadline passed
    stopped,    // the wait's stop question answered true
  };
  Kind kind = Kind::transport;
  std::string text;
};

struct BodyFailure {
  enum class Kind {
    closed_early,  // the connection ended before the body did
    timed_out,
    stopped,
    failed,  // any other transfer error
  };
  Kind kind = Kind::failed;
  std::string text;
};

struct EventLoop;
struct EventLoopDeleter {
  void operator()(EventLoop* loop) const;
};
// An event loop owned by one caller, for a transfer that must not share connections.
using EventLoopHandle = std::unique_ptr<EventLoop, EventLoopDeleter>;
[[nodiscard]] std::expected<EventLoopHandle, std::string> make_event_loop();

namespace detail {
struct ResponseState;
struct ClientState;
}  // namespace detail

// The final answer to a request: its status and headers, and its body still to be read.
// Dropping it before the end of the body closes the connection.
class Response {
 public:
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  ~Response();

  [[nodiscard]] int status() const;
  // The address that gave this answer, after redirects.
  [[nodiscard]] const std::string& final_url() const;
  // The first header of that name (compared without regard to ASCII case), without the
  // white space around its value.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The exact length of the body when the answer declares one.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;

  // The next piece of the body, at most `max_bytes` long; an empty piece means the body
  // has ended. The piece stays valid until the next call.
  [[nodiscard]] std::expected<std::string_view, BodyFailure> read(std::size_t max_bytes, const Wait& wait);
  // The rest of the body; the wait bounds the whole read.
  [[nodiscard]] std::expected<std::string, BodyFailure> read_all(const Wait& wait);

 private:
  friend class Client;
  explicit Response(std::unique_ptr<detail::ResponseState> state);
  std::unique_ptr<detail::ResponseState> state_;
};

class Client {
 public:
  // Fails with a text when libcurl cannot be set up on this computer.
  [[nodiscard]] static std::expected<std::shared_ptr<Client>, std::string> build(ClientSettings settings);
  ~Client();

  // Sends the request and follows redirects until an answer that is not one arrives.
  // Every hop runs on one event loop of the client's pool.
  [[nodiscard]] std::expected<Response, SendError> send(const Request& request, const Wait& wait);
  // The same on the caller's own event loop, which must outlive the response.
  [[nodiscard]] std::expected<Response, SendError> send(const Request& request, const Wait& wait, EventLoop& loop);

  [[nodiscard]] const ClientSettings& settings() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state);
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace vantrel::supervisor::http
