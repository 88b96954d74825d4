#include "support/planted_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vantrel::test {

PlantedSocket::PlantedSocket(std::filesystem::path path)
    : path_(std::move(path)), socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.native().size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "the socket path is too long: " << path_;
    return;
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.native().size());
  if (!socket_ || ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
  }
}

}  // namespace vantrel::test
