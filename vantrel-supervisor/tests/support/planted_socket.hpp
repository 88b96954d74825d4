// A Unix socket bound at a path where a program might expect a file, for tests showing
// that the program leaves it alone and says so. Nothing ever connects to it.
#pragma once

#include <filesystem>

#include "supervisor/unique_fd.hpp"

namespace vantrel::test {

class PlantedSocket {
 public:
  // Binds a stream socket at `path`; the socket file stays there after this object ends.
  explicit PlantedSocket(std::filesystem::path path);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  supervisor::unique_fd socket_;
};

}  // namespace vantrel::test
