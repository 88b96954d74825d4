// The HTTP-01 challenge listener of a certificate order and its responder: a GET whose
// target's last path segment is a token of the order is answered with that token's key
// authorization, anything else with a 404. The listener binds the loopback address only;
// the authority's request reaches it through the device's tunnel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantrel::supervisor::device_ws {

struct ChallengeAnswer {
  std::string token;
  std::string key_authorization;
};

// Exactly what the responder writes for a request whose first bytes are `request`.
[[nodiscard]] std::string http01_answer(std::string_view request, const std::vector<ChallengeAnswer>& answers);

// Reads the request once (at most 1,024 bytes, waiting at most 10 s), writes the answer and
// closes the connection. Logs nothing.
boost::asio::awaitable<void> serve_http01_challenge(boost::asio::ip::tcp::socket connection,
                                                    std::vector<ChallengeAnswer> answers);

// Starts a responder, with its own copy of the answers, for every connection; accept
// errors are dropped. Runs until it is stopped.
boost::asio::awaitable<void> run_challenge_listener(boost::asio::ip::tcp::acceptor listener,
                                                    std::vector<ChallengeAnswer> answers);

}  // namespace vantrel::supervisor::device_ws
