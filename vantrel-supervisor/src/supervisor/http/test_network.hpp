// The network as tests see it: a root certificate of their own to trust, host names that
// lead to 127.0.0.1, and a fence that refuses every other address. Only test code turns
// it on; nothing in the program reads it from the environment or from settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::supervisor::http {

struct TestNetwork {
  // PEM text of a root certificate trusted in place of the system's roots.
  std::string trusted_root_pem;
  // Host names whose every port leads to 127.0.0.1, so host rules still see real names.
  std::vector<std::string> loopback_names;
  // Where on 127.0.0.1 an https address on one of those names without a port of its own
  // (443) leads, for services whose addresses may carry no port; none: port 443 itself.
  std::optional<std::uint16_t> standard_https_port{};
};

// Turns the test network on for every request sent from now on (any client), or off with
// nothing. While it is on, an address whose host is neither a loopback address nor one of
// `loopback_names` is refused before anything is sent, and proxy variables are ignored.
void use_test_network(std::optional<TestNetwork> network);

// The test network in force, or null.
[[nodiscard]] std::shared_ptr<const TestNetwork> current_test_network();

}  // namespace vantrel::supervisor::http
