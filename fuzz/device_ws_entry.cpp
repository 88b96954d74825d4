#include "device_ws_entry.hpp"

#include <cstdlib>
#include <string_view>
#include <variant>

#include "core/device_ws/proxy_protocol.hpp"
#include "core/unicode.hpp"
#include "supervisor/device_ws/peer/dispatch.hpp"

namespace vantrel::fuzz {

namespace {

namespace dws = core::device_ws;
using Decision = dws::ProxyHeaderDecision;

void require(bool condition) {
  if (!condition) std::abort();
}

// The listener reads a byte at a time until the bytes are decided, and reads no further. A
// header is exactly the bytes up to its first CR LF, and bytes that are not one stay so
// however many more come.
void check_proxy_header(std::string_view bytes) {
  constexpr std::string_view start = "PROXY ";
  std::size_t read = 0;
  dws::ProxyHeaderClass decided;
  while (read < bytes.size()) {
    ++read;
    decided = dws::classify_proxy_header(bytes.substr(0, read));
    if (decided.decision != Decision::need_more) break;
  }
  const std::string_view seen = bytes.substr(0, read);
  switch (decided.decision) {
    case Decision::need_more:
      require(read == bytes.size() && read < dws::proxy_header_limit);
      require(start.starts_with(seen) || (seen.starts_with(start) && seen.find("\r\n") == std::string_view::npos));
      return;
    case Decision::not_a_header:
      require(read <= start.size() && !start.starts_with(seen) && start.starts_with(seen.substr(0, read - 1)));
      break;
    case Decision::header:
      require(seen.starts_with(start) && seen.ends_with("\r\n") && seen.find("\r\n") == read - 2);
      require(decided.consumed == read && decided.line_length == read - 2 && read <= dws::proxy_header_limit);
      break;
    case Decision::too_long:
      require(read == dws::proxy_header_limit && seen.starts_with(start) &&
              seen.find("\r\n") == std::string_view::npos);
      return;
  }
  const dws::ProxyHeaderClass whole = dws::classify_proxy_header(bytes);
  require(whole.decision == decided.decision && whole.consumed == decided.consumed &&
          whole.line_length == decided.line_length);
}

void check_peer_message(std::string_view text, bool authenticated) {
  namespace device_ws = supervisor::device_ws;
  const auto message = device_ws::parse_peer_message(text, authenticated);
  if (!message) {
    require(!message.error().message.empty() && core::unicode::is_valid_utf8(message.error().message));
    // Only a peer that has not authenticated is dropped for what it sent.
    require(!message.error().ends_connection || !authenticated);
    return;
  }
  // Before authentication, only the token is taken.
  require(authenticated || std::holds_alternative<device_ws::AuthMessage>(*message));
  if (const auto* rcon = std::get_if<device_ws::RconMessage>(&*message)) {
    const std::string_view command = rcon->command;
    require(!command.empty() && command.front() != ' ' && command.back() != ' ');
    require(command.find_first_of("\r\n") == std::string_view::npos);
  }
}

}  // namespace

void device_ws_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_proxy_header(bytes);
  for (const bool authenticated : {false, true}) check_peer_message(bytes, authenticated);
}

}  // namespace vantrel::fuzz
