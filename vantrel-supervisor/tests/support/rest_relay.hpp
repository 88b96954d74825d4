// A relay on 127.0.0.1 in front of a test REST server, for answers the server itself
// cannot be made to give on cue. It speaks HTTPS with the shared test CA's server
// certificate, like the server: each request is passed on to the server and its answer
// handed back, unless the relay's rule answers the request itself with a bare status
// (a storage that refuses uploads).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/rest_server.hpp"

namespace vantrel::test {

struct RelayedRequest {
  std::string method;
  std::string target;  // path and query, as sent
};

// The status to answer with, or nothing to pass the request on. Called on the relay's
// connection threads, one request at a time per connection.
using RelayRule = std::function<std::optional<int>(const RelayedRequest&)>;

class RestRelay {
 public:
  // Listens at once; throws when it cannot.
  RestRelay(const RestServer& server, RelayRule rule);
  RestRelay(const RestRelay&) = delete;
  RestRelay& operator=(const RestRelay&) = delete;
  ~RestRelay();

  [[nodiscard]] std::uint16_t port() const;
  // "rest:https://127.0.0.1:PORT/NAME/".
  [[nodiscard]] std::string repository(std::string_view name) const;
  // How many requests the rule has answered so far.
  [[nodiscard]] std::uint64_t answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A rule for uploads of pack files ("POST …/data/…"), refused with `status` while
// `refusing` is true.
[[nodiscard]] RelayRule refuse_data_uploads(int status, std::shared_ptr<std::atomic<bool>> refusing);

}  // namespace vantrel::test
