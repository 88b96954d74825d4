#include "supervisor/http/transfer.hpp"

#include <algorithm>
#include <cstring>

namespace vantrel::supervisor::http {

EventLoop::~EventLoop() {
  if (multi != nullptr) curl_multi_cleanup(multi);
}

namespace detail {
namespace {

// libcurl's receive buffer for one transfer.
constexpr long kReceiveBuffer = 256 * 1024;
// Body bytes held before libcurl is asked to pause the transfer until they are read.
constexpr std::size_t kHighWater = 1024 * 1024;

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

BodyFailure::Kind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return BodyFailure::Kind::closed_early;
    case CURLE_OPERATION_TIMEDOUT: return BodyFailure::Kind::timed_out;
    default: return BodyFailure::Kind::failed;
  }
}

}  // namespace

Transfer::Transfer(EventLoop& loop) : loop_(loop) {}

Transfer::~Transfer() {
  // Removing an unfinished transfer makes libcurl close its connection instead of
  // keeping it for reuse.
  if (added_) curl_multi_remove_handle(loop_.multi, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
  curl_slist_free_all(resolve_list_);
  curl_slist_free_all(connect_to_list_);
}

std::expected<std::unique_ptr<Transfer>, std::string> Transfer::start(EventLoop& loop, HopSetup setup) {
  std::unique_ptr<Transfer> t(new Transfer(loop));
  t->setup_ = std::move(setup);
  const HopSetup& s = t->setup_;
  t->easy_ = curl_easy_init();
  if (t->easy_ == nullptr) return std::unexpected("could not start a transfer");
  CURL* e = t->easy_;

  for (const auto& line : s.header_lines) {
    curl_slist* grown = curl_slist_append(t->header_list_, line.c_str());
    if (grown == nullptr) return std::unexpected("out of memory");
    t->header_list_ = grown;
  }
  if (s.test_network && s.resolve_entry) {
    t->resolve_list_ = curl_slist_append(nullptr, s.resolve_entry->c_str());
    if (t->resolve_list_ == nullptr) return std::unexpected("out of memory");
  }
  if (s.test_network && s.connect_to_entry) {
    t->connect_to_list_ = curl_slist_append(nullptr, s.connect_to_entry->c_str());
    if (t->connect_to_list_ == nullptr) return std::unexpected("out of memory");
  }

  const char* protocols = s.schemes == SchemeRule::https_only ? "https" : "http,https";
  bool ok = curl_easy_setopt(e, CURLOPT_URL, s.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK;
  if (!ok) return std::unexpected("URL scheme is not allowed");

  // Threads: no signals from libcurl (name resolution is asynchronous in this build).
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer_);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list_);
  if (s.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent->c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  switch (s.method) {
    case Method::get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
    case Method::delete_:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::post:
    case Method::patch: {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body ? s.body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body ? s.body->c_str() : "");
      if (s.method == Method::patch) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    }
  }

  if (s.test_network) {
    curl_blob root{};
    root.data = const_cast<char*>(s.test_network->trusted_root_pem.data());
    root.len = s.test_network->trusted_root_pem.size();
    root.flags = CURL_BLOB_COPY;
    if (!s.test_network->trusted_root_pem.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &root);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // proxy variables of the environment do not apply
    if (t->resolve_list_ != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list_);
    if (t->connect_to_list_ != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to_list_);
  }

  if (curl_multi_add_handle(loop.multi, e) != CURLM_OK) return std::unexpected("could not start a transfer");
  t->added_ = true;
  return t;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  if (t->head_done_) return n;  // trailers
  std::string_view line(data, n);
  std::string_view bare = trim_blanks(line);
  if (bare.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer (100 Continue and its kin) is followed by the real one.
    if (code >= 100 && code < 200 && code != 101) {
      t->headers_.clear();
    } else {
      t->head_done_ = true;
    }
    return n;
  }
  if (bare.starts_with("HTTP/")) {
    t->headers_.clear();
    return n;
  }
  auto colon = bare.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers_.emplace_back(std::string(trim_blanks(bare.substr(0, colon))),
                           std::string(trim_blanks(bare.substr(colon + 1))));
  return n;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t n = size * count;
  t->head_done_ = true;
  if (t->buffer_.size() - t->taken_ >= kHighWater) {
    // libcurl keeps these bytes and offers them again once the transfer is resumed.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer_.append(data, n);
  return n;
}

void Transfer::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(loop_.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
}

template <class Ready>
Transfer::WaitEnd Transfer::drive(const Wait& wait, Ready ready) {
  for (;;) {
    if (!finished_) {
      int running = 0;
      CURLMcode code = curl_multi_perform(loop_.multi, &running);
      if (code != CURLM_OK) {
        finished_ = true;
        result_ = CURLE_FAILED_INIT;
        loop_error_ = curl_multi_strerror(code);
      }
      collect_finished();
    }
    if (ready() || finished_) return WaitEnd::ready;
    if (wait.stop && wait.stop()) return WaitEnd::stopped;
    auto slice = wait.slice;
    if (wait.deadline) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *wait.deadline) return WaitEnd::timed_out;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - now);
      slice = std::min(slice, left);
    }
    slice = std::max(slice, std::chrono::milliseconds(1));
    curl_multi_poll(loop_.multi, nullptr, 0, static_cast<int>(slice.count()), nullptr);
  }
}

Transfer::WaitEnd Transfer::wait_for_head(const Wait& wait) {
  return drive(wait, [this] { return head_done_; });
}

std::string Transfer::error_text() const {
  if (!loop_error_.empty()) return loop_error_;
  if (error_buffer_[0] != '\0') return std::string(error_buffer_, strnlen(error_buffer_, sizeof error_buffer_));
  return curl_easy_strerror(result_);
}

int Transfer::status() const {
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

std::optional<std::uint64_t> Transfer::content_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::string_view Transfer::take(std::size_t max_bytes) {
  std::size_t n = std::min(max_bytes, buffer_.size() - taken_);
  std::string_view piece(buffer_.data() + taken_, n);
  taken_ += n;
  return piece;
}

std::expected<std::string_view, BodyFailure> Transfer::read(std::size_t max_bytes, const Wait& wait) {
  if (max_bytes == 0) max_bytes = 1;
  if (taken_ < buffer_.size()) return take(max_bytes);
  buffer_.clear();
  taken_ = 0;
  if (paused_) {
    paused_ = false;
    // Hands the held bytes to on_write at once.
    curl_easy_pause(easy_, CURLPAUSE_CONT);
    if (!buffer_.empty()) return take(max_bytes);
  }
  if (!finished_) {
    WaitEnd end = drive(wait, [this] { return !buffer_.empty(); });
    if (!buffer_.empty()) return take(max_bytes);
    if (end == WaitEnd::timed_out)
      return std::unexpected(BodyFailure{BodyFailure::Kind::timed_out, "operation timed out"});
    if (end == WaitEnd::stopped)
      return std::unexpected(BodyFailure{BodyFailure::Kind::stopped, "the transfer was stopped"});
  }
  if (result_ == CURLE_OK) return std::string_view();
  return std::unexpected(
      BodyFailure{loop_error_.empty() ? failure_kind(result_) : BodyFailure::Kind::failed, error_text()});
}

}  // namespace detail
}  // namespace vantrel::supervisor::http
