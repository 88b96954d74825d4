#include "support/flood_process.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "support/child_lines.hpp"

namespace vantrel::test {

FloodProcess::FloodProcess(std::uint16_t port, std::size_t connections)
    : FloodProcess(port, connections, "silent", std::nullopt) {}

FloodProcess::FloodProcess(std::uint16_t port, std::size_t connections, FirstTlsByte)
    : FloodProcess(port, connections, "first_tls_byte", std::nullopt) {}

FloodProcess::FloodProcess(std::uint16_t port, std::size_t connections, Pretence pretence, bool tls)
    : FloodProcess(port, connections, std::string(pretence_identifier(pretence)), tls ? "tls" : "plain") {}

FloodProcess::FloodProcess(std::uint16_t port, std::size_t connections, std::string kind,
                           std::optional<std::string> transport)
    : connections_(connections) {
  supervisor::ChildCommand command;
  command.program = test_program("connection_flood");
  command.args = {std::to_string(port), std::to_string(connections), std::move(kind)};
  if (transport) command.args.push_back(std::move(*transport));
  command.stdin_mode = supervisor::Stdio::pipe;
  command.stdout_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) throw std::runtime_error("the flood could not be started");
  child_ = std::move(*child);
  reader_ = std::thread([this] { read_counts(); });
}

FloodProcess::~FloodProcess() {
  child_.stdin_pipe.reset();  // its end of input ends it
  (void)child_.handle->wait();
  reader_.join();
}

void FloodProcess::read_counts() {
  LineReader lines(child_.stdout_pipe.get());
  while (auto line = lines.next(std::chrono::hours(24))) {
    unsigned long long reopened = 0;
    unsigned long long displaced = 0;
    if (std::sscanf(line->c_str(), "reopened %llu displaced %llu", &reopened, &displaced) == 2) {
      reopened_ = reopened;
      displaced_ = displaced;
    }
  }
  ended_ = true;
}

bool FloodProcess::at_work() {
  return eventually([this] { return ended_.load() || reopened_.load() >= connections_; }) && !ended_.load();
}

}  // namespace vantrel::test
