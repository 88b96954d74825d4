#include "supervisor/device_ws/runtime/async_runtime.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/child_lines.hpp"
#include "support/device_ws/held_job.hpp"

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

TEST(DeviceWsRuntime, BlockingJobsRunOnAtMostEightThreadsAndTheRestWaitInOrder) {
  auto runtime = DeviceWsRuntime::start(2);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  struct Jobs {
    std::mutex lock;  // guards the members below
    std::condition_variable changed;
    std::vector<int> started;
    std::set<std::thread::id> threads;
    int finished = 0;
    bool released = false;
  };
  auto jobs = std::make_shared<Jobs>();
  auto body = [](std::shared_ptr<Jobs> jobs, int number) -> asio::awaitable<void> {
    std::move_only_function<int()> job = [jobs, number] {
      std::unique_lock guard(jobs->lock);
      jobs->started.push_back(number);
      jobs->threads.insert(std::this_thread::get_id());
      jobs->changed.notify_all();
      jobs->changed.wait(guard, [&] { return jobs->released; });
      return number;
    };
    (void)co_await device_ws_spawn_task<int>(std::move(job));
    std::lock_guard guard(jobs->lock);
    ++jobs->finished;
    jobs->changed.notify_all();
  };
  // One strand: each task hands its job over before the next starts.
  const auto strand = asio::make_strand((*runtime)->io());
  for (int number = 0; number < 12; ++number) asio::co_spawn(strand, body(jobs, number), asio::detached);
  const auto started = [&] {
    std::lock_guard guard(jobs->lock);
    return jobs->started.size();
  };
  ASSERT_TRUE(test::eventually([&] { return started() == 8; }));
  EXPECT_FALSE(test::eventually([&] { return started() > 8; }, 500ms));
  {
    std::lock_guard guard(jobs->lock);
    jobs->released = true;
  }
  jobs->changed.notify_all();
  std::unique_lock guard(jobs->lock);
  ASSERT_TRUE(jobs->changed.wait_for(guard, 10s, [&] { return jobs->finished == 12; }));
  // The first eight handed over ran first; the others waited for a free thread.
  EXPECT_EQ(std::set<int>(jobs->started.begin(), jobs->started.begin() + 8), (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(jobs->threads.size(), 8u);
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
  ASSERT_TRUE(test::eventually([&] { return held.started(); }));
  const auto before = std::chrono::steady_clock::now();
  // The held job never ends on its own: a shut-down that answers at all kept to its limit.
  (*runtime)->shut_down(300ms);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, test::long_wait / 2);
  runtime->reset();
  // The waiting task goes with its runtime (once its last worker thread has let go of
  // it) while the job still runs.
  EXPECT_TRUE(test::eventually([&] { return !held.frame_held(); }));
  EXPECT_TRUE(held.job_held());

  // The job finishes after its runtime is gone: once its thread has let go of it, the
  // thread has also posted into the closed gate, and nobody was resumed.
  held.let_end();
  EXPECT_TRUE(test::eventually([&] { return !held.job_held(); }));
  EXPECT_FALSE(resumed->load());
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
