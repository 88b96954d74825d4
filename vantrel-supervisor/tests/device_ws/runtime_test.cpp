#include "supervisor/device_ws/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/child_lines.hpp"
#include "support/device_ws_held_job.hpp"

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
  test::DeviceWsHeldJob held;
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  // The job is a parameter, so a named value in the frame: GCC 12 destroys a temporary of
  // a co_await expression a second time when the frame is dropped while it waits.
  auto body = [](std::move_only_function<int()> job, std::shared_ptr<int> /*frame_token*/,
                 std::shared_ptr<std::atomic<bool>> resumed) -> asio::awaitable<void> {
    (void)co_await device_ws_spawn_task<int>(std::move(job));
    resumed->store(true);
  };
  asio::co_spawn(asio::make_strand((*runtime)->io()), body(held.job(0), held.frame_token(), resumed), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return held.started(); }, 10s));
  const auto before = std::chrono::steady_clock::now();
  (*runtime)->shut_down(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  runtime->reset();
  // The waiting task goes with its runtime (once its last worker thread has let go of
  // it) while the job still runs.
  EXPECT_TRUE(test::eventually([&] { return !held.frame_held(); }, 10s));
  EXPECT_TRUE(held.job_held());

  // The job finishes after its runtime is gone: once its thread has let go of it, the
  // thread has also posted into the closed gate, and nobody was resumed.
  held.let_end();
  EXPECT_TRUE(test::eventually([&] { return !held.job_held(); }, 10s));
  EXPECT_FALSE(resumed->load());
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
