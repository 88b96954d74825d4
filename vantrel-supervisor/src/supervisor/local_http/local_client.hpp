// The one way an extension reaches a game server's own administration API: a small,
// blocking HTTP/1.1 client that sends exactly one request to 127.0.0.1 and reads exactly
// one answer. The port and the password are named, never given: they are looked up in the
// run's resolved access, so an extension reaches only what its access declares. Paths,
// sizes and times are bounded; there is no reuse, no redirect, no TLS and no other host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"

namespace vantrel::supervisor {

enum class LocalMethod { get, post, put };

struct LocalCredentials {
  std::string user;    // Basic-authentication user name
  std::string secret;  // the NAME of a secret of the run's access, not the password
};

struct LocalRequest {
  std::string path;  // the request target, query included
  std::optional<LocalCredentials> credentials{};
  std::optional<core::json::Value> body{};  // sent as compact JSON
  // Set: the diagnostic line only for failures and for answers outside 2xx.
  bool quiet = false;
  LocalMethod method = LocalMethod::get;
};

struct LocalResponse {
  std::uint16_t status = 0;  // 100 to 599; any of them is an answer
  std::string body;          // empty for 1xx, 204 and 304

  friend bool operator==(const LocalResponse&, const LocalResponse&) = default;
};

// What a run lets its extension reach on its own server, by name.
struct LocalReach {
  const std::map<std::string, std::uint16_t>& ports;
  const std::map<std::string, std::string>& secrets;
};

inline constexpr std::size_t kLocalPathLimit = 256;
inline constexpr std::size_t kLocalUserLimit = 64;
inline constexpr std::size_t kLocalRequestBodyLimit = 16384;
inline constexpr std::size_t kLocalHeadLimit = 16384;
inline constexpr std::size_t kLocalBodyLimit = 1048576;
inline constexpr std::size_t kLocalReceiveLimit = kLocalBodyLimit + kLocalHeadLimit;

inline constexpr std::string_view kLocalRefused =
    "This game tried to reach a part of its server Vantrel does not allow, so it was not contacted.";
inline constexpr std::string_view kLocalNotHttp = "The server's answer was not HTTP.";
inline constexpr std::string_view kLocalTooMuch = "The server answered with more than expected.";

// The program's limits; tests shorten the answer time.
struct LocalLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(2)};
  std::chrono::seconds answer{15};  // whole seconds from just before connecting
  std::chrono::milliseconds read_turn{50};
};

// One exchange on the port called `port_name`. Every failure is a message for the person
// using the program: a refusal, a cancellation (asked before connecting and on every read
// turn), or what went wrong with the exchange. `extension` names the caller in lines.
[[nodiscard]] std::expected<LocalResponse, std::string> local_http_request(
    std::string_view extension, const LocalReach& reach, std::string_view port_name, LocalRequest request,
    const std::function<bool()>& cancelled, const LocalLimits& limits = {});

// True for a path that may be sent: "/..." (not "//"), at most 256 bytes, only URL
// characters, no "." or ".." segment before the query, no "%2e" or "%2f" in any case.
[[nodiscard]] bool local_http_check_path(std::string_view path);

// What the bytes received so far make: more needed, not an answer, or the answer.
struct LocalIncomplete {
  friend bool operator==(const LocalIncomplete&, const LocalIncomplete&) = default;
};
struct LocalFailed {
  std::string message;
  friend bool operator==(const LocalFailed&, const LocalFailed&) = default;
};
using LocalReadOutcome = std::variant<LocalIncomplete, LocalFailed, LocalResponse>;

// Reads the whole buffer from its start; `ended`: the server closed the connection.
[[nodiscard]] LocalReadOutcome local_http_read_response(std::string_view received, bool ended);

// The body of a chunked answer from the bytes after its head; none while incomplete or
// when malformed.
[[nodiscard]] std::optional<std::string> decode_chunked_body(std::string_view bytes);

// Decodes a chunked body from bytes that only grow at their end, each chunk looked at
// once. A malformed size line or a body past the limit is final: the bytes before it can
// no longer change.
class LocalChunkDecoder {
 public:
  enum class Progress { more, done, stuck };

  // `bytes`: every byte after the head so far, earlier calls' bytes unchanged at its start.
  [[nodiscard]] Progress advance(std::string_view bytes);
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  Progress progress_ = Progress::more;
  std::size_t line_ = 0;                    // where the next size line begins
  std::size_t searched_ = 0;                // where the search for its end goes on
  std::size_t data_ = 0;                    // where the pending chunk's data begins
  std::optional<std::uint64_t> pending_{};  // the size of a chunk whose data is not all here
  std::string body_;
};

// Reads one answer from a buffer that only grows at its end, so that a large answer costs
// in proportion to its size: after every call it says what `local_http_read_response`
// says of the whole buffer. Once it gives an answer or a failure, the answer is read.
class LocalAnswerReader {
 public:
  [[nodiscard]] LocalReadOutcome read(std::string_view received, bool ended);

 private:
  struct Head {
    std::uint16_t status = 0;
    bool chunked = false;
    std::optional<std::uint64_t> length{};
  };

  std::size_t searched_ = 0;  // no blank line begins before this
  std::optional<Head> head_{};
  std::size_t body_ = 0;  // where the bytes after the head begin
  LocalChunkDecoder chunks_;
};

}  // namespace vantrel::supervisor
