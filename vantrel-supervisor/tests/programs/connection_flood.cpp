// A flood of connections at a loopback port, in a process of its own, as an attacker's
// would be: each connection is opened again the moment the server closes it.
//
//   connection_flood PORT CONNECTIONS silent|first_tls_byte
//   connection_flood PORT CONNECTIONS PRETENCE tls|plain
//
// `silent` connections never send a byte; `first_tls_byte` ones send the first byte of a
// TLS record (22, a handshake record) and nothing more; a PRETENCE (silent_after_upgrade, text_not_json,
// auth_without_token, trickled_request, tls_hello_then_silence, trickled_proxy_line) does
// what a browser does up to a point, over TLS or not. Prints "reopened N displaced M" each
// time the counts change (at most every 20 ms), and ends once its standard input does.
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/pretender_flood.hpp"
#include "support/silent_flood.hpp"

namespace {

template <class Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// True once standard input has ended; waits at most `limit` for it.
bool input_ended(std::chrono::milliseconds limit) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (::poll(&input, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace test = vantrel::test;
  std::uint16_t port = 0;
  std::size_t connections = 0;
  if (argc < 4 || !parse_number(argv[1], port) || !parse_number(argv[2], connections)) {
    fmt::print(stderr, "usage: connection_flood PORT CONNECTIONS silent|first_tls_byte|PRETENCE tls|plain\n");
    return 2;
  }
  const std::string_view kind = argv[3];
  std::shared_ptr<void> flood;
  std::function<std::uint64_t()> reopened;
  std::function<std::uint64_t()> displaced = [] { return std::uint64_t{0}; };
  if (kind == "silent" || kind == "first_tls_byte") {
    auto silent = std::make_shared<test::SilentFlood>(port, connections,
                                                      kind == "silent" ? std::string() : std::string(1, '\x16'));
    reopened = [silent] { return silent->reopened(); };
    flood = silent;
  } else {
    const auto pretence = test::pretence_named(kind);
    if (!pretence || argc < 5) {
      fmt::print(stderr, "connection_flood: unknown flood {}\n", kind);
      return 2;
    }
    auto pretenders =
        std::make_shared<test::PretenderFlood>(port, connections, *pretence, std::string_view(argv[4]) == "tls");
    reopened = [pretenders] { return pretenders->reopened(); };
    displaced = [pretenders] { return pretenders->displaced(); };
    flood = pretenders;
  }
  std::uint64_t told_reopened = ~std::uint64_t{0};
  std::uint64_t told_displaced = ~std::uint64_t{0};
  while (!input_ended(std::chrono::milliseconds(20))) {
    const std::uint64_t now_reopened = reopened();
    const std::uint64_t now_displaced = displaced();
    if (now_reopened == told_reopened && now_displaced == told_displaced) continue;
    fmt::print("reopened {} displaced {}\n", now_reopened, now_displaced);
    std::fflush(stdout);
    told_reopened = now_reopened;
    told_displaced = now_displaced;
  }
  return 0;
}
