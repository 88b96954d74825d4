#include "supervisor/device_ws/certificates/acme/http01_responder.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t responder_buffer = 1'024;
// How long the responder waits for the request before it closes without an answer.
constexpr std::chrono::seconds responder_read_limit{10};
constexpr std::string_view not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The second word of the text, words being runs of anything but Unicode white space.
std::string request_target(std::string_view request) {
  const std::string text = core::unicode::to_valid_utf8(request);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < text.size() && words.size() < 2;) {
    const auto character = core::unicode::decode_at(text, at);
    const bool space = core::unicode::is_white_space(character.scalar);
    if (space) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text, at, character.length);
    }
    at += character.length;
  }
  if (!word.empty() && words.size() < 2) words.push_back(std::move(word));
  return words.size() >= 2 ? words[1] : std::string();
}

}  // namespace

std::string http01_answer(std::string_view request, const std::vector<ChallengeAnswer>& answers) {
  const std::string target = request_target(request);
  const auto slash = target.rfind('/');
  if (slash == std::string::npos || answers.empty()) return std::string(not_found);
  const std::string_view last = std::string_view(target).substr(slash + 1);
  for (const ChallengeAnswer& answer : answers) {
    if (answer.token == last) {
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: "
          "close\r\n\r\n{}",
          answer.key_authorization.size(), answer.key_authorization);
    }
  }
  return std::string(not_found);
}

asio::awaitable<void> serve_http01_challenge(tcp::socket connection, std::vector<ChallengeAnswer> answers) {
  // A peer that sends nothing is cut off after the limit rather than holding the task.
  auto closed_by_limit = std::make_shared<bool>(false);
  asio::steady_timer limit(co_await asio::this_coro::executor, responder_read_limit);
  limit.async_wait([&connection, closed_by_limit](boost::system::error_code error) {
    if (error || *closed_by_limit) return;
    *closed_by_limit = true;
    boost::system::error_code ignored;
    connection.close(ignored);
  });
  char buffer[responder_buffer];
  auto [error, count] = co_await connection.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  const bool timed_out = *closed_by_limit;
  *closed_by_limit = true;  // the limit's handler, if still to run, leaves the socket alone
  limit.cancel();
  if (timed_out || (error && error != asio::error::eof)) co_return;
  const std::string answer = http01_answer(std::string_view(buffer, count), answers);
  (void)co_await asio::async_write(connection, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  connection.close(ignored);
}

asio::awaitable<void> run_challenge_listener(tcp::acceptor listener, std::vector<ChallengeAnswer> answers) {
  for (;;) {
    // Each responder runs on a strand of its own, with its time limit beside it.
    const asio::any_io_executor strand = asio::make_strand(listener.get_executor());
    auto [error, connection] = co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !listener.is_open()) co_return;
    if (error) continue;
    asio::co_spawn(strand, serve_http01_challenge(std::move(connection), answers), asio::detached);
  }
}

}  // namespace vantrel::supervisor::device_ws
