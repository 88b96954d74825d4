// A client of a real host's host.sock in a test: request lines out, event lines in, each
// read with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"

namespace vantrel::test {

class HostClient {
 public:
  // Connects, retrying until the socket accepts or the deadline passes.
  [[nodiscard]] static std::optional<HostClient> connect(const std::filesystem::path& socket,
                                                         std::chrono::milliseconds timeout = long_wait);

  HostClient(HostClient&&) noexcept = default;
  HostClient& operator=(HostClient&&) noexcept = default;

  bool send_raw(std::string_view bytes);
  // The request as one compact line.
  bool send(const core::json::Value& request);
  bool send(std::string_view request_text);
  bool send(const char* request_text) { return send(std::string_view(request_text)); }
  [[nodiscard]] std::optional<std::string> next_line(std::chrono::milliseconds timeout = long_wait);
  [[nodiscard]] std::optional<core::json::Value> next_event(std::chrono::milliseconds timeout = long_wait);
  // The next event whose "event" member is `kind`; others are skipped.
  [[nodiscard]] std::optional<core::json::Value> event_of(std::string_view kind,
                                                          std::chrono::milliseconds timeout = long_wait);
  // Asks for the host's status and returns its answer, skipping other events. An answer
  // also shows that the host has taken this client in (it hears broadcasts from then on)
  // and has handled every request it sent before.
  [[nodiscard]] std::optional<core::json::Value> status(std::chrono::milliseconds timeout = long_wait);
  // True when the host closes the connection (after any lines still to read).
  [[nodiscard]] bool closed_within(std::chrono::milliseconds timeout = long_wait);
  // Everything the host still sends until it closes the connection, as it came (a last
  // line without its line feed shows); nothing when it is not closed within `timeout`.
  [[nodiscard]] std::optional<std::string> rest_until_closed(std::chrono::milliseconds timeout = long_wait);
  void shutdown_write();
  [[nodiscard]] int fd() const { return socket_.get(); }

 private:
  explicit HostClient(supervisor::unique_fd socket);
  supervisor::unique_fd socket_;
  std::unique_ptr<LineReader> reader_;
};

}  // namespace vantrel::test
