#include "support/device_ws/peer.hpp"

#include <sys/wait.h>

#include <sstream>
#include <stdexcept>

#include "supervisor/children/command.hpp"

namespace vantrel::test {
namespace {

// Runs a node script that prints one JSON object a line, and gives what it printed.
std::vector<nlohmann::json> node_events(supervisor::ChildCommand command) {
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  auto output = supervisor::capture_output(std::move(command));
  if (!output) throw std::runtime_error("node could not be run");
  std::vector<nlohmann::json> events;
  std::istringstream lines(output->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) events.push_back(nlohmann::json::parse(line));
  }
  return events;
}

}  // namespace

std::vector<nlohmann::json> run_node_peer(std::uint16_t port, const std::vector<std::string>& messages) {
  supervisor::ChildCommand command;
  command.program = "node";
  command.args = {"--experimental-websocket", "--no-warnings",
                  std::string(VANTREL_TEST_DATA) + "/device_ws/peer_probe.js",
                  "ws://127.0.0.1:" + std::to_string(port) + "/"};
  command.args.insert(command.args.end(), messages.begin(), messages.end());
  return node_events(std::move(command));
}

std::vector<nlohmann::json> run_tls_probe(std::uint16_t port, const std::string& prefix, std::optional<int> hold_ms) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : prefix) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  supervisor::ChildCommand command;
  command.program = "node";
  command.args = {std::string(VANTREL_TEST_DATA) + "/device_ws/tls_probe.js", std::to_string(port), hex};
  if (hold_ms) command.args.push_back(std::to_string(*hold_ms));
  return node_events(std::move(command));
}

CurlResult curl_get(std::uint16_t port) {
  supervisor::ChildCommand command;
  command.program = "curl";
  command.args = {"-sS", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/"};
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  auto output = supervisor::capture_output(std::move(command));
  if (!output) throw std::runtime_error("curl could not be run");
  CurlResult result;
  result.exit_code = WIFEXITED(output->wait_status) ? WEXITSTATUS(output->wait_status) : -1;
  result.output = output->stdout_text + output->stderr_text;
  return result;
}

}  // namespace vantrel::test
