#include "support/scripted_worker_log.hpp"

#include <fstream>

namespace vantrel::test {

std::vector<std::string> scripted_worker_requests(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line != R"({"cmd":"status"})") lines.push_back(line);
  }
  return lines;
}

}  // namespace vantrel::test
