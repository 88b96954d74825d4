#include "game/host/listen.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"

namespace vantrel::game::host {

std::expected<HostSocket, std::string> host_listen(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "host.sock";
  const std::string endpoint = core::unicode::to_valid_utf8(path.native());
  const auto failed = [&](int error) {
    return std::unexpected(
        fmt::format("The Vantrel host could not listen at {}: {}", endpoint, supervisor::os_error_text(error)));
  };
  (void)::unlink(path.c_str());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) return failed(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);

  supervisor::unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return failed(errno);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed(errno);
  if (::listen(socket.get(), SOMAXCONN) != 0) return failed(errno);
  (void)::chmod(path.c_str(), 0600);
  return HostSocket{std::move(socket), endpoint};
}

}  // namespace vantrel::game::host
