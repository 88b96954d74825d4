#include "support/loop_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "game/host/clients/connections.hpp"
#include "game/host/loop.hpp"
#include "game/host/requests.hpp"
#include "game/host/workers/server_workers.hpp"
#include "game/host/workers/worker_exit.hpp"
#include "support/socket_pair.hpp"

namespace vantrel::test {

using core::json::Value;
using game::host::ClientId;

LoopHarness::LoopHarness() {
  auto channel = supervisor::make_unbounded_channel<game::host::HostMessage>();
  state.sender = channel.sender;
  receiver_.emplace(std::move(channel.receiver));
  state.folder = dir / "h";
  state.pid = static_cast<std::uint32_t>(::getpid());
  state.worker_program = test_program("scripted_host");
  worker_log_.emplace("SCRIPTED_WORKER_LOG", (dir / "worker.log").string());
}

LoopHarness::~LoopHarness() {
  // Writers end once their outbox closes and their socket goes; workers go with their
  // records.
  for (auto& [id, client] : state.clients) {
    client.outbox->close();
    (void)::shutdown(client.socket.get(), SHUT_RDWR);
  }
  for (auto& client : state.departing_clients) (void)::shutdown(client.socket.get(), SHUT_RDWR);
}

ClientId LoopHarness::connect(bool observer) {
  SocketPair pair = socket_pair();
  if (!pair.host_side) std::abort();
  const ClientId id = next_client_++;
  ends_[id].socket = std::move(pair.client_side);
  game::host::accept_client(state, id, std::move(pair.host_side));
  if (auto found = state.clients.find(id); found != state.clients.end()) found->second.observer = observer;
  return id;
}

void LoopHarness::disconnect(ClientId client) {
  if (auto record = game::host::remove_client(state.clients, client)) {
    game::host::drop_client(state, std::move(*record));
  }
}

void LoopHarness::request(ClientId client, Value request) {
  game::host::handle_client_request(state, client, std::move(request));
}

bool LoopHarness::handle_one(std::chrono::milliseconds wait) {
  if (waiting_.empty()) {
    (void)receiver_->receive_all_until(std::chrono::steady_clock::now() + wait, waiting_);
  }
  game::host::flush_worker_inputs(state);
  game::host::reap_ended_workers(state, game::host::HostClock::now());
  if (waiting_.empty()) return false;
  game::host::HostMessage message = std::move(waiting_.front());
  waiting_.pop_front();
  game::host::dispatch_host_message(state, std::move(message));
  return true;
}

bool LoopHarness::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)handle_one(std::chrono::milliseconds(20));
  }
  return true;
}

void LoopHarness::pump_for(std::chrono::milliseconds quiet) {
  const auto deadline = std::chrono::steady_clock::now() + quiet;
  while (std::chrono::steady_clock::now() < deadline) (void)handle_one(std::chrono::milliseconds(10));
}

void LoopHarness::read_available(ClientEnd& end, std::deque<Value>& into) {
  char buffer[8192];
  while (true) {
    pollfd ready{end.socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    const ssize_t got = ::recv(end.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    end.buffered.append(buffer, static_cast<std::size_t>(got));
  }
  for (std::size_t feed; (feed = end.buffered.find('\n')) != std::string::npos;) {
    into.push_back(Value::parse(end.buffered.substr(0, feed)));
    end.buffered.erase(0, feed + 1);
  }
}

std::optional<Value> LoopHarness::next_event(ClientId client, std::chrono::milliseconds timeout) {
  auto& queue = received_[client];
  const bool got = pump_until(
      [&] {
        read_available(ends_[client], queue);
        return !queue.empty();
      },
      timeout);
  if (!got) return std::nullopt;
  Value event = std::move(queue.front());
  queue.pop_front();
  return event;
}

std::vector<Value> LoopHarness::events_so_far(ClientId client) {
  pump_for(std::chrono::milliseconds(100));
  auto& queue = received_[client];
  read_available(ends_[client], queue);
  std::vector<Value> events(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue.clear();
  return events;
}

std::vector<std::string> LoopHarness::worker_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(dir / "worker.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vantrel::test
