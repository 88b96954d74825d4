#include "support/listening_sockets.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace vantrel::test {
namespace {

// The inodes of the sockets among the process's descriptors.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    constexpr std::string_view prefix = "socket:[";
    if (link_error || !target.starts_with(prefix) || !target.ends_with(']')) continue;
    inodes.insert(target.substr(prefix.size(), target.size() - prefix.size() - 1));
  }
  return inodes;
}

// Lines of /proc/net/tcp: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
// the local address as HEX:PORT and the state 0A for a listening socket.
void add_listeners(const char* table, bool ipv6, const std::set<std::string>& inodes, std::set<TcpListener>& into) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // the heading
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A" || !inodes.contains(inode)) continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    into.insert(TcpListener{.address = local.substr(0, colon),
                            .port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                            .ipv6 = ipv6});
  }
}

}  // namespace

std::set<TcpListener> tcp_listeners_of(pid_t pid) {
  const std::set<std::string> inodes = socket_inodes(pid);
  std::set<TcpListener> listeners;
  add_listeners("/proc/net/tcp", false, inodes, listeners);
  add_listeners("/proc/net/tcp6", true, inodes, listeners);
  return listeners;
}

}  // namespace vantrel::test
