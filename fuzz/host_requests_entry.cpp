#include "host_requests_entry.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "game/host/clients/connections.hpp"
#include "game/host/message.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::fuzz {

namespace {

namespace host = game::host;

constexpr host::ClientId kClient = 7;

void require(bool condition) {
  if (!condition) std::abort();
}

// The requests the bytes hold: every line feed ends a line, and so does the end of the
// stream; each line that is a JSON object is one request.
std::vector<core::json::Value> requests_in(std::string_view bytes) {
  std::vector<core::json::Value> requests;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view line = bytes.substr(0, feed);
    if (auto value = core::json::parse_value(line); value && value->is_object()) requests.push_back(std::move(*value));
    if (feed == std::string_view::npos) break;
    bytes.remove_prefix(feed + 1);
  }
  return requests;
}

}  // namespace

void host_requests_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int ends[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  supervisor::unique_fd client(ends[0]);

  auto channel = supervisor::make_unbounded_channel<host::HostMessage>();
  auto reader = host::start_client_reader(std::move(channel.sender));
  require(reader.has_value());
  // Each request counts as waiting until its message is dropped below.
  reader->hand_over(kClient, supervisor::unique_fd(ends[1]),
                    std::make_shared<host::ClientFlow>(reader->asker(kClient)));
  // The reader takes the bytes as they come, in whatever reads they fall into. They are
  // sent beside the receiving below: the reader stops reading while many requests wait.
  std::thread sender([&] {
    require(supervisor::socket_write_all(client.get(), bytes).has_value());
    require(::shutdown(client.get(), SHUT_WR) == 0);
  });

  std::vector<core::json::Value> posted;
  bool gone = false;
  for (;;) {
    auto received = channel.receiver.receive();
    if (received.status != supervisor::ReceiveStatus::item) break;
    require(!gone);  // nothing after the end
    if (auto* request = std::get_if<host::ClientRequest>(&*received.item)) {
      require(request->client == kClient && request->request.is_object());
      posted.push_back(std::move(request->request));
    } else {
      const auto* end = std::get_if<host::ClientGone>(&*received.item);
      require(end != nullptr && end->client == kClient);
      gone = true;
      // Letting go ends the reader, and with it the channel.
      *reader = host::ClientReaderLink{};
    }
  }
  sender.join();
  require(gone);
  require(posted == requests_in(bytes));
}

}  // namespace vantrel::fuzz
