#include "support/host_in_process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include "game/host/loop.hpp"
#include "game/host/main.hpp"

namespace vantrel::test {

HostInProcess::HostInProcess(std::filesystem::path folder, std::filesystem::path worker_program)
    : folder_(std::move(folder)) {
  ::setenv("VANTREL_HOST_DIR", folder_.c_str(), 1);
  ::unsetenv("VANTREL_SEAL_KEY_FILE");
  auto startup = game::host::start_host(game::host::HostOptions{});
  if (!startup || !*startup) {
    ADD_FAILURE() << "the host did not start" << (startup ? "" : ": " + startup.error());
    return;
  }
  // Told once the loop serves, or once it has ended without serving.
  auto ready = std::make_shared<std::promise<void>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  auto tell = [ready, told] {
    if (!told->exchange(true)) ready->set_value();
  };
  game::host::HostLoopOptions options;
  options.watch_signals = false;
  options.worker_program = std::move(worker_program);
  options.on_ready = [this, tell](game::host::HostSender sender) {
    post_ = std::move(sender);
    tell();
  };
  loop_ = std::thread([startup = std::move(**startup), options = std::move(options), tell]() mutable {
    EXPECT_TRUE(game::host::run_host(std::move(startup), std::move(options)));
    tell();
  });
  ready->get_future().wait();
}

HostInProcess::~HostInProcess() {
  if (!loop_.joinable()) return;
  if (post_) (void)post_->send(game::host::ParentGone{});
  post_.reset();
  loop_.join();
}

}  // namespace vantrel::test
