#include "game/lan_announce/lan_announce.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <utility>

#include "core/minecraft/lan_announcement.hpp"
#include "game/runner/network/resolve_address_list.hpp"
#include "supervisor/log.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::lan_announce {
namespace {

void send_lan_datagram(const LanAnnounceJob& job) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(job.port);
  if (::getaddrinfo(job.group.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  (void)::sendto(job.socket.get(), job.payload.data(), job.payload.size(), MSG_NOSIGNAL, found->ai_addr,
                 found->ai_addrlen);
}

}  // namespace

std::optional<LanAnnouncer> start_lan_announce(const std::string& server_id, std::string_view motd,
                                               std::uint16_t port) {
  const core::minecraft::LanAnnouncement announcement = core::minecraft::lan_announcement(motd, port);
  auto socket = runner::resolve_address_list("0.0.0.0", 0);
  if (!socket) {
    supervisor::log("{}: not announced on the local network: {}", server_id, socket.error());
    return std::nullopt;
  }
  const int enabled = 1;
  (void)::setsockopt(socket->get(), SOL_SOCKET, SO_BROADCAST, &enabled, sizeof enabled);
  const unsigned char ttl = 1;
  (void)::setsockopt(socket->get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  LanAnnounceJob job{announcement.payload,
                     announcement.group,
                     announcement.port,
                     std::chrono::milliseconds(announcement.interval_ms),
                     stop_flag,
                     std::move(*socket)};
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{},
                                         [job = std::move(job)]() mutable { lan_announce_loop(std::move(job)); });
  if (!thread) {
    supervisor::log("{}: not announced on the local network: {}", server_id, thread.error());
    return std::nullopt;
  }
  // It ends by itself within one interval of its flag being raised.
  thread->detach();
  supervisor::log("{}: announcing on {}:{} every {} ms", server_id, announcement.group, announcement.port,
                  announcement.interval_ms);
  return LanAnnouncer(std::move(stop_flag));
}

void lan_announce_loop(LanAnnounceJob job) {
  while (!job.stop_flag->load()) {
    send_lan_datagram(job);
    // The flag is read once per cycle, so a stop lets the sleep run out; sleep_for
    // resumes after a signal for the rest of the time.
    std::this_thread::sleep_for(job.interval);
  }
}

}  // namespace vantrel::game::lan_announce
