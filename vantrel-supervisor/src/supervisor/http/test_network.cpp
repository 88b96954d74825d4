#include "supervisor/http/test_network.hpp"

#include <mutex>

namespace vantrel::supervisor::http {
namespace {

struct TestNetworkState {
  std::mutex lock;  // guards `network`
  std::shared_ptr<const TestNetwork> network;
};

TestNetworkState& state() {
  static TestNetworkState s;
  return s;
}

}  // namespace

void use_test_network(std::optional<TestNetwork> network) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.network = network ? std::make_shared<const TestNetwork>(std::move(*network)) : nullptr;
}

std::shared_ptr<const TestNetwork> current_test_network() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.network;
}

}  // namespace vantrel::supervisor::http
