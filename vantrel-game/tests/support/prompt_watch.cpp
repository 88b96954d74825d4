#include "support/prompt_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace vantrel::test {

PromptWatch::PromptWatch(std::vector<WatchStep> steps) : steps_(std::move(steps)) {
  // The last processor this process may run on, for the watch and the raced process alike.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) processor_ = cpu;
    }
  }
  inotify_ = ::inotify_init1(IN_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  // The first folder is watched before the raced process can start.
  if (!steps_.empty())
    watched_ = ::inotify_add_watch(inotify_, steps_.front().folder.c_str(), IN_CREATE | IN_CLOSE_WRITE);
  thread_ = std::thread([this] { watch(); });
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor_, &one);
  (void)::pthread_setaffinity_np(thread_.native_handle(), sizeof one, &one);
  (void)::pthread_setname_np(thread_.native_handle(), "prompt-watch");
  // The lowest real-time priority is above every ordinary process; the thread sleeps but for
  // the moments it acts.
  sched_param lowest_real_time{};
  lowest_real_time.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  real_time_ = ::pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &lowest_real_time) == 0;
}

PromptWatch::~PromptWatch() {
  const std::uint64_t one = 1;
  (void)::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(inotify_);
  ::close(stop_);
}

std::vector<std::string> PromptWatch::raced_command() const {
  std::vector<std::string> command = {"/usr/bin/taskset", "-c", std::to_string(processor_)};
  if (!real_time_) command.insert(command.end(), {"/usr/bin/chrt", "--idle", "0"});
  return command;
}

void PromptWatch::watch() {
  std::size_t step = 0;
  alignas(inotify_event) char buffer[16 * 1024];
  while (step < steps_.size()) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
    if (got <= 0) continue;
    for (const char* at = buffer; at < buffer + got && step < steps_.size();) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      const WatchStep& wanted = steps_[step];
      const std::uint32_t mask = wanted.written ? IN_CLOSE_WRITE : IN_CREATE;
      if (event->wd != watched_ || event->len == 0 || (event->mask & mask) == 0 ||
          std::string_view(event->name) != wanted.name) {
        continue;
      }
      if (wanted.act) wanted.act();
      ++step;
      if (step < steps_.size()) {
        watched_ = ::inotify_add_watch(inotify_, steps_[step].folder.c_str(), IN_CREATE | IN_CLOSE_WRITE);
      }
    }
  }
}

}  // namespace vantrel::test
