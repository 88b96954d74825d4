// Internal state behind `Client` and `Response`: the client's settings and pool of idle
// event loops, and what a response holds on to.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "supervisor/http/client.hpp"
#include "supervisor/http/transfer.hpp"

namespace vantrel::supervisor::http::detail {

struct ClientState {
  ClientSettings settings;
  std::mutex pool_lock;  // guards `idle_loops`
  std::vector<std::unique_ptr<EventLoop>> idle_loops;

  // An idle loop of the pool, or a new one.
  [[nodiscard]] std::expected<std::unique_ptr<EventLoop>, std::string> lease();
  void give_back(std::unique_ptr<EventLoop> loop);
};

struct ResponseState {
  // A loop taken from the owner's pool (null when the caller lent its own); it goes back
  // to the pool after the transfer on it has been removed.
  std::shared_ptr<ClientState> owner;
  std::unique_ptr<EventLoop> leased_loop;
  std::unique_ptr<Transfer> transfer;
  std::string final_url;

  ~ResponseState();
};

}  // namespace vantrel::supervisor::http::detail
