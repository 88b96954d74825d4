#include "supervisor/device_ws/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/child_lines.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(DeviceWsRuntime, BlockingJobsGiveTheirValueOrTheirFailureToTheTaskThatWaits) {
  auto runtime = DeviceWsRuntime::start(2);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  std::promise<std::pair<std::expected<int, BlockingJobFailure>, std::expected<int, BlockingJobFailure>>> results;
  auto body =
      [](std::promise<std::pair<std::expected<int, BlockingJobFailure>, std::expected<int, BlockingJobFailure>>>&
             results) -> asio::awaitable<void> {
    auto good = co_await device_ws_spawn_task<int>([] {
      std::this_thread::sleep_for(50ms);
      return 42;
    });
    auto bad = co_await device_ws_spawn_task<int>([]() -> int { throw std::runtime_error("the console went away"); });
    results.set_value({good, bad});
  };
  asio::co_spawn(asio::make_strand((*runtime)->io()), body(results), asio::detached);
  auto [good, bad] = results.get_future().get();
  EXPECT_EQ(good, 42);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, BlockingJobFailure::Kind::failed);
  EXPECT_EQ(bad.error().text, "the console went away");
}

TEST(DeviceWsRuntime, OutsideATaskOfTheRuntimeThereIsNoPool) {
  asio::io_context io;
  std::optional<std::expected<int, BlockingJobFailure>> result;
  auto body = [](std::optional<std::expected<int, BlockingJobFailure>>& result) -> asio::awaitable<void> {
    result = co_await device_ws_spawn_task<int>([] { return 1; });
  };
  asio::co_spawn(io, body(result), asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, BlockingJobFailure::Kind::no_runtime);
}

TEST(DeviceWsRuntime, ShutdownDropsWaitingTasksAndLeavesALongJobToEndAlone) {
  auto runtime = DeviceWsRuntime::start(2);
  ASSERT_TRUE(runtime.has_value());
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::latch>(1);
  // Open on every way out of the test, so the job never waits past it.
  std::unique_ptr<std::latch, void (*)(std::latch*)> released(release.get(), [](std::latch* l) { l->count_down(); });
  // Held by the job and by the task's frame only: each expires when its holder is gone.
  auto job_token = std::make_shared<int>(0);
  auto frame_token = std::make_shared<int>(0);
  const std::weak_ptr<int> job_alive = job_token;
  const std::weak_ptr<int> frame_alive = frame_token;
  auto body = [](std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> resumed,
                 std::shared_ptr<std::latch> release, std::shared_ptr<int> job_token,
                 std::shared_ptr<int> /*frame_token*/) -> asio::awaitable<void> {
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries a second
    // time when the frame is dropped while it waits.
    std::move_only_function<int()> job = [started, release, job_token] {
      started->store(true);
      release->wait();
      return 0;
    };
    (void)co_await device_ws_spawn_task<int>(std::move(job));
    resumed->store(true);
  };
  asio::co_spawn(asio::make_strand((*runtime)->io()),
                 body(started, resumed, release, std::move(job_token), std::move(frame_token)), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return started->load(); }, 10s));
  const auto before = std::chrono::steady_clock::now();
  (*runtime)->shut_down(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  runtime->reset();
  // The waiting task goes with its runtime (once its last worker thread has let go of
  // it) while the job still runs.
  EXPECT_TRUE(test::eventually([&] { return frame_alive.expired(); }, 10s));
  EXPECT_FALSE(job_alive.expired());

  // The job finishes after its runtime is gone: once its thread has let go of it, the
  // thread has also posted into the closed gate, and nobody was resumed.
  released.reset();
  EXPECT_TRUE(test::eventually([&] { return job_alive.expired(); }, 10s));
  EXPECT_FALSE(resumed->load());
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
