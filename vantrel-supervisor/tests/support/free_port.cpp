#include "support/free_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

namespace vantrel::test {
namespace {

// The lowest port the kernel hands out on its own; ports from 10000 up to it are ours.
int ephemeral_floor() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= 11000) return 32768;
  return low;
}

bool bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Holds `port` for this process against every other test process on the machine, until
// it ends: a lock on a file named after the port, which the kernel lets go when the
// process ends, however it ends. False when another process holds it.
bool reserve_for_this_process(std::uint16_t port) {
  static const std::string folder = [] {
    const std::string path = "/tmp/vantrel-test-ports";
    ::mkdir(path.c_str(), 01777);
    return path;
  }();
  const std::string path = folder + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no shared folder: the bind checks alone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, for the process's life
}

}  // namespace

bool tcp_port_takes_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t free_loopback_port() {
  static const int ceiling = ephemeral_floor();
  // Ports already handed out in this process are not handed out again: a test asking
  // for two ports before anything listens on the first must get two.
  static std::mutex lock;
  static std::set<std::uint16_t> handed_out;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard guard(lock);
  std::uniform_int_distribution<int> pick(10000, ceiling - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (handed_out.contains(port)) continue;
    if (!bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port)) continue;
    if (!reserve_for_this_process(port)) continue;
    handed_out.insert(port);
    return port;
  }
  throw std::runtime_error("no free port");
}

}  // namespace vantrel::test
