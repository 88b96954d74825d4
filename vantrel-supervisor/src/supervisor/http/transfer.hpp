// One request and its answer on a curl easy handle, driven on an event loop by the
// caller's thread. Internal to the HTTP client: callers use `Client` and `Response`.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "supervisor/http/client.hpp"
#include "supervisor/http/test_network.hpp"

namespace vantrel::supervisor::http {

// A curl multi handle. The connections it keeps alive after a transfer are reused by the
// next transfer run on it. One transfer at a time, on one thread at a time.
struct EventLoop {
  CURLM* multi = nullptr;
  ~EventLoop();
};

namespace detail {

// Everything one hop of a request needs, resolved by the client.
struct HopSetup {
  std::string url;
  Method method = Method::get;
  std::vector<std::string> header_lines;  // "Name: value"
  std::optional<std::string> body;
  std::optional<std::string> user_agent;
  std::chrono::milliseconds connect_timeout{0};
  SchemeRule schemes = SchemeRule::http_or_https;
  std::shared_ptr<const TestNetwork> test_network;
  std::optional<std::string> resolve_entry;     // "host:port:127.0.0.1"
  std::optional<std::string> connect_to_entry;  // "host:443:127.0.0.1:port"
};

class Transfer {
 public:
  enum class WaitEnd { ready, timed_out, stopped };

  [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, std::string> start(EventLoop& loop, HopSetup setup);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Drives the loop until the answer's head has arrived or the transfer has ended.
  [[nodiscard]] WaitEnd wait_for_head(const Wait& wait);
  [[nodiscard]] bool head_arrived() const { return head_done_; }
  [[nodiscard]] bool finished() const { return finished_; }
  // What went wrong, for a transfer that finished with an error.
  [[nodiscard]] std::string error_text() const;

  [[nodiscard]] int status() const;
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  [[nodiscard]] std::expected<std::string_view, BodyFailure> read(std::size_t max_bytes, const Wait& wait);

 private:
  explicit Transfer(EventLoop& loop);
  template <class Ready>
  WaitEnd drive(const Wait& wait, Ready ready);
  void collect_finished();
  std::string_view take(std::size_t max_bytes);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);

  EventLoop& loop_;
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  curl_slist* connect_to_list_ = nullptr;
  HopSetup setup_;  // owns the strings libcurl points at
  char error_buffer_[CURL_ERROR_SIZE] = {};

  bool head_done_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  // Body bytes delivered by libcurl and not yet handed out: [taken_, size()).
  std::string buffer_;
  std::size_t taken_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::string loop_error_;
};

}  // namespace detail
}  // namespace vantrel::supervisor::http
