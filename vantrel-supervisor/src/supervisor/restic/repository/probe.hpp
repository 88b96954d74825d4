// Whether the server a repository lives on answers at all: a TLS handshake with it, carried
// on without blocking a step at a time from a run's own loop. restic tries a request again
// only when its pause is over, and its pauses grow to a minute and more; meanwhile only a
// probe can tell that the server is back.
//
// The handshake is the whole probe: nothing is sent after it, so the server's certificate
// is not checked. A server that resets or drops every connection, or an address nothing
// listens on, never answers one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "supervisor/restic/connection_traffic.hpp"

namespace vantrel::supervisor::restic {

// The name a TLS server is asked for (SNI) for a repository address
// "rest:https://user:password@host:port/path": its host name; empty when the address names
// an IP address or no host.
[[nodiscard]] std::string repository_server_name(std::string_view repository);

class RepositoryProbe {
 public:
  using Clock = std::chrono::steady_clock;

  // A try that has not answered by then has failed.
  static constexpr auto try_limit = std::chrono::seconds(3);

  // Tries begin at most once per `interval`.
  RepositoryProbe(std::string server_name, std::chrono::milliseconds interval);
  RepositoryProbe(const RepositoryProbe&) = delete;
  RepositoryProbe& operator=(const RepositoryProbe&) = delete;
  ~RepositoryProbe();

  // Carries the try under way on as far as it goes without waiting, or begins one at
  // `target` when none is under way and the last began at least an interval before `now`.
  // True when a try has just completed its handshake.
  [[nodiscard]] bool step(const TcpFarEnd& target, Clock::time_point now);
  // True while a try is under way.
  [[nodiscard]] bool trying() const { return attempt_ != nullptr; }
  // Drops the try under way.
  void stop();

 private:
  struct Attempt;
  enum class Outcome { pending, answered, failed };

  [[nodiscard]] std::unique_ptr<Attempt> begin(const TcpFarEnd& target, Clock::time_point now) const;
  [[nodiscard]] Outcome advance(Attempt& attempt) const;

  std::string server_name_;
  std::chrono::milliseconds interval_;
  struct Context;
  std::unique_ptr<Context> context_;  // OpenSSL's client settings; none when it could not make them
  std::unique_ptr<Attempt> attempt_;
  std::optional<Clock::time_point> last_began_;
};

}  // namespace vantrel::supervisor::restic
