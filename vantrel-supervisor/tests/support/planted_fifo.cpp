#include "support/planted_fifo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

namespace vantrel::test {

bool ends_without_waiting_on(const std::filesystem::path& pipe, const std::function<void()>& work,
                             std::chrono::milliseconds timeout) {
  std::atomic<bool> done = false;
  std::thread runner([&] {
    work();
    done = true;
  });
  const bool in_time = eventually([&] { return done.load(); }, timeout);
  if (!in_time) {
    // A writer set free below may write after the pipe's last reader has gone: it is to
    // be told so (EPIPE), not ended together with the test program by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Opening both ends wakes an open waiting for either; closing them ends a read.
    const auto set_free = [&pipe] {
      struct stat status {};
      if (::lstat(pipe.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
      const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    };
    while (!eventually(
        [&] {
          set_free();
          return done.load();
        },
        timeout)) {
    }
  }
  runner.join();
  return in_time;
}

PlantedFifo::PlantedFifo(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
}

}  // namespace vantrel::test
