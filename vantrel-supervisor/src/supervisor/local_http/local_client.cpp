#include "supervisor/local_http/local_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/json/write.hpp"
#include "core/unicode.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/log.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLocalReadPiece = 8192;

std::string_view local_method_text(LocalMethod method) {
  switch (method) {
    case LocalMethod::post: return "POST";
    case LocalMethod::put: return "PUT";
    case LocalMethod::get: break;
  }
  return "GET";
}

bool is_local_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool local_user_allowed(std::string_view user) {
  if (user.empty() || user.size() > kLocalUserLimit || user.find(':') != std::string_view::npos) return false;
  for (std::size_t at = 0; at < user.size();) {
    const core::unicode::Decoded decoded = core::unicode::decode_at(user, at);
    if (decoded.valid && is_local_control(decoded.scalar)) return false;
    at += decoded.length;
  }
  return true;
}

std::string local_base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
  return encoded;
}

bool local_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number with an optional leading "+"; none for anything else.
std::optional<std::uint64_t> local_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), local_ascii_digit)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> local_hexadecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view local_trim(std::string_view text) { return core::unicode::trim_white_space(text); }

bool local_path_byte_allowed(char c) {
  if (core::unicode::is_ascii_letter(c) || local_ascii_digit(c)) return true;
  constexpr std::string_view kMarks = "!$%&'()*+,-./:;=?@[]_~";
  return kMarks.find(c) != std::string_view::npos;
}

// How one exchange ended, for the diagnostic line.
enum class LocalEnd { answered, cancelled, failed };

// A TCP connection to 127.0.0.1 within the limit, or none.
std::optional<unique_fd> local_connect(std::uint16_t port, std::chrono::milliseconds limit) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd watched{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return fd;
}

void local_socket_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

struct LocalExchange {
  LocalEnd end = LocalEnd::failed;
  std::expected<LocalResponse, std::string> result = std::unexpected(std::string());
};

LocalExchange local_exchange(std::uint16_t port, std::string_view head, std::string_view body,
                             const std::function<bool()>& cancelled, const LocalLimits& limits) {
  auto fail = [](std::string_view message) {
    return LocalExchange{LocalEnd::failed, std::unexpected(std::string(message))};
  };
  const LocalExchange cancel{LocalEnd::cancelled, std::unexpected(std::string("The start was cancelled."))};
  if (cancelled && cancelled()) return cancel;

  const Clock::time_point start = Clock::now();
  std::optional<unique_fd> connection = local_connect(port, limits.connect);
  if (!connection) return fail("Nothing answered on the server's admin port.");
  const int fd = connection->get();
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  local_socket_time_limit(fd, SO_SNDTIMEO, std::chrono::seconds(15));
  if (!socket_write_all(fd, head) || !socket_write_all(fd, body)) {
    return fail("The server's admin port stopped answering mid-request.");
  }
  local_socket_time_limit(fd, SO_RCVTIMEO, limits.read_turn);

  std::string received;
  std::vector<char> piece(kLocalReadPiece);
  LocalAnswerReader reader;
  for (;;) {
    LocalReadOutcome outcome = reader.read(received, false);
    if (auto* answer = std::get_if<LocalResponse>(&outcome))
      return LocalExchange{LocalEnd::answered, std::move(*answer)};
    if (auto* failed = std::get_if<LocalFailed>(&outcome)) return fail(failed->message);
    if (cancelled && cancelled()) return cancel;
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) >= limits.answer) {
      return fail("The server did not answer in time.");
    }
    const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail("The server's admin port stopped answering.");
    }
    if (got == 0) {
      LocalReadOutcome last = reader.read(received, true);
      if (auto* answer = std::get_if<LocalResponse>(&last))
        return LocalExchange{LocalEnd::answered, std::move(*answer)};
      if (auto* failed = std::get_if<LocalFailed>(&last)) return fail(failed->message);
      return fail(kLocalNotHttp);
    }
    received.append(piece.data(), static_cast<std::size_t>(got));
    if (received.size() > kLocalReceiveLimit) return fail(kLocalTooMuch);
  }
}

void local_refusal_line(std::string_view extension) {
  log("The \"{}\" extension asked to reach a port or a secret its spec does not name.", extension);
}

}  // namespace

std::expected<LocalResponse, std::string> local_http_request(std::string_view extension, const LocalReach& reach,
                                                             std::string_view port_name, LocalRequest request,
                                                             const std::function<bool()>& cancelled,
                                                             const LocalLimits& limits) {
  const auto port = reach.ports.find(std::string(port_name));
  if (port == reach.ports.end()) {
    local_refusal_line(extension);
    return std::unexpected(std::string(kLocalRefused));
  }
  std::optional<std::string> password;
  if (request.credentials) {
    const auto secret = reach.secrets.find(request.credentials->secret);
    if (secret == reach.secrets.end()) {
      local_refusal_line(extension);
      return std::unexpected(std::string(kLocalRefused));
    }
    password = secret->second;
  }
  const std::string body = request.body ? core::json::write_compact(*request.body) : std::string();
  const std::string_view method = local_method_text(request.method);
  const bool path_allowed = local_http_check_path(request.path);
  const std::string_view shown =
      path_allowed ? std::string_view(request.path).substr(0, request.path.find('?')) : "(refused path)";

  auto say = [&](std::string_view outcome) {
    log("extension local http: {} 127.0.0.1:{}{} -> {}", method, port->second, shown, outcome);
  };

  const bool user_allowed = !request.credentials || local_user_allowed(request.credentials->user);
  if (!user_allowed || port->second == 0 || !path_allowed || body.size() > kLocalRequestBodyLimit) {
    say("refused");
    local_refusal_line(extension);
    return std::unexpected(std::string(kLocalRefused));
  }

  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, request.path, port->second);
  if (request.method != LocalMethod::get) head += fmt::format("Content-Length: {}\r\n", body.size());
  if (request.body) head += "Content-Type: application/json\r\n";
  if (request.credentials) {
    head += "Authorization: Basic " + local_base64(request.credentials->user + ":" + *password) + "\r\n";
  }
  head += "\r\n";

  LocalExchange exchange = local_exchange(port->second, head, body, cancelled, limits);
  switch (exchange.end) {
    case LocalEnd::answered:
      if (!request.quiet || exchange.result->status < 200 || exchange.result->status > 299) {
        say(std::to_string(exchange.result->status));
      }
      break;
    case LocalEnd::cancelled: say("cancelled"); break;
    case LocalEnd::failed: say("unreachable"); break;
  }
  return std::move(exchange.result);
}

bool local_http_check_path(std::string_view path) {
  if (path.empty() || !path.starts_with('/') || path.starts_with("//")) return false;
  if (path.size() > kLocalPathLimit) return false;
  if (!std::all_of(path.begin(), path.end(), local_path_byte_allowed)) return false;
  std::string_view before_query = path.substr(0, path.find('?'));
  for (std::size_t at = 0; at <= before_query.size();) {
    const std::size_t end = std::min(before_query.find('/', at), before_query.size());
    const std::string_view segment = before_query.substr(at, end - at);
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  const std::string lowered = core::unicode::to_ascii_lower(path);
  return lowered.find("%2e") == std::string::npos && lowered.find("%2f") == std::string::npos;
}

LocalReadOutcome local_http_read_response(std::string_view received, bool ended) {
  return LocalAnswerReader{}.read(received, ended);
}

std::optional<std::string> decode_chunked_body(std::string_view bytes) {
  LocalChunkDecoder decoder;
  if (decoder.advance(bytes) != LocalChunkDecoder::Progress::done) return std::nullopt;
  return decoder.body();
}

LocalChunkDecoder::Progress LocalChunkDecoder::advance(std::string_view bytes) {
  while (progress_ == Progress::more) {
    if (!pending_) {
      if (bytes.size() - line_ < 2) break;
      const std::size_t line_end = bytes.find("\r\n", searched_);
      if (line_end == std::string_view::npos) {
        searched_ = bytes.size() - 1;  // a "\r" at the end may begin the line break
        break;
      }
      std::string_view size_line = bytes.substr(line_, line_end - line_);
      if (!core::unicode::is_valid_utf8(size_line)) {
        progress_ = Progress::stuck;
        break;
      }
      size_line = local_trim(size_line.substr(0, size_line.find(';')));
      pending_ = local_hexadecimal(size_line);
      if (!pending_) {
        progress_ = Progress::stuck;
      } else if (*pending_ == 0) {
        progress_ = Progress::done;
      }
      data_ = line_end + 2;
      continue;
    }
    const std::size_t available = bytes.size() - data_;
    if (available < 2 || *pending_ > available - 2) break;
    if (body_.size() + *pending_ > kLocalBodyLimit) {
      progress_ = Progress::stuck;
      break;
    }
    body_.append(bytes.substr(data_, static_cast<std::size_t>(*pending_)));
    line_ = data_ + static_cast<std::size_t>(*pending_) + 2;  // the two bytes after the data, whatever they hold
    searched_ = line_;
    pending_.reset();
  }
  return progress_;
}

LocalReadOutcome LocalAnswerReader::read(std::string_view received, bool ended) {
  if (!head_) {
    const std::size_t blank = received.find("\r\n\r\n", searched_);
    if (blank == std::string_view::npos) {
      searched_ = received.size() < 3 ? 0 : received.size() - 3;
      if (received.size() > kLocalHeadLimit || ended) return LocalFailed{std::string(kLocalNotHttp)};
      return LocalIncomplete{};
    }
    const std::string_view head = received.substr(0, blank);
    if (!core::unicode::is_valid_utf8(head)) return LocalFailed{std::string(kLocalNotHttp)};

    const std::size_t first_end = std::min(head.find("\r\n"), head.size());
    const std::string_view status_line = head.substr(0, first_end);
    const std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos || !status_line.substr(0, space).starts_with("HTTP/1.")) {
      return LocalFailed{std::string(kLocalNotHttp)};
    }
    std::string_view code = status_line.substr(space + 1);
    code = code.substr(0, code.find(' '));
    const std::optional<std::uint64_t> status = code.size() == 3 ? local_decimal(code) : std::nullopt;
    if (!status || *status < 100 || *status > 599) return LocalFailed{std::string(kLocalNotHttp)};

    Head read{.status = static_cast<std::uint16_t>(*status)};
    for (std::size_t at = first_end; at < head.size();) {
      at += 2;  // past the line break
      const std::size_t end = std::min(head.find("\r\n", at), head.size());
      const std::string_view line = head.substr(at, end - at);
      at = end;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = core::unicode::to_ascii_lower(local_trim(line.substr(0, colon)));
      const std::string_view value = line.substr(colon + 1);
      if (name == "transfer-encoding") {
        read.chunked = core::unicode::to_ascii_lower(value).find("chunked") != std::string::npos;
      }
      if (name == "content-length") read.length = local_decimal(local_trim(value));
    }
    head_ = read;
    body_ = blank + 4;
  }

  LocalResponse response{.status = head_->status, .body = {}};
  if (head_->status < 200 || head_->status == 204 || head_->status == 304) return response;
  const std::string_view rest = received.substr(body_);
  const LocalReadOutcome short_of_body =
      ended ? LocalReadOutcome(LocalFailed{std::string(kLocalNotHttp)}) : LocalIncomplete{};
  if (head_->chunked) {
    if (chunks_.advance(rest) != LocalChunkDecoder::Progress::done) return short_of_body;
    response.body = chunks_.body();
  } else if (head_->length) {
    if (rest.size() < *head_->length) return short_of_body;
    response.body = std::string(rest.substr(0, *head_->length));
  } else {
    if (!ended) return LocalIncomplete{};
    response.body = std::string(rest);
  }
  if (response.body.size() > kLocalBodyLimit) return LocalFailed{std::string(kLocalTooMuch)};
  return response;
}

}  // namespace vantrel::supervisor
