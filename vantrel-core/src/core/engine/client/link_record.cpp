#include "core/engine/client/link_record.hpp"
#include "core/unicode.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::client {
namespace {

bool link_all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool link_is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::optional<std::string> link_host(const json::Value& link) {
  if (const auto domain = link.find("domain"); domain != link.end() && domain->is_object()) {
    if (const auto uri = domain->find("uri");
        uri != domain->end() && uri->is_string() && !uri->get_ref<const std::string&>().empty()) {
      return uri->get<std::string>();
    }
  }
  const auto fqdn = link.find("fqdn");
  if (fqdn == link.end() || !fqdn->is_string()) return std::nullopt;
  std::string_view host = fqdn->get_ref<const std::string&>();
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && colon + 1 < host.size() &&
      link_all_digits(host.substr(colon + 1))) {
    host = host.substr(0, colon);
  }
  return std::string(host);
}

// The public port of the first "<public>:<needle>" text, 1 to 65535.
std::optional<std::uint16_t> link_public_port(const json::Value& entries, std::string_view needle) {
  for (const auto& entry : entries) {
    if (!entry.is_string()) continue;
    const std::string_view text = entry.get_ref<const std::string&>();
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.substr(colon + 1) != needle) continue;
    const std::string_view number = text.substr(0, colon);
    if (number.empty() || !link_all_digits(number)) continue;
    unsigned value = 0;
    for (char digit : number) {
      value = value * 10 + static_cast<unsigned>(digit - '0');
      if (value > 65535) break;
    }
    if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<LinkRecord> read_link_forward_ports(std::span<const descriptor::Port> ports, const json::Value& link) {
  if (!link.is_object()) return std::nullopt;
  auto host = link_host(link);
  if (!host || !link_is_host_name(*host)) return std::nullopt;
  LinkRecord record{std::move(*host), {}};

  const auto forward = link.find("forward_ports");
  if (forward == link.end() || !forward->is_object()) return record;
  for (const auto& port : ports) {
    if (!port.expose || !port.service) continue;
    const auto entries = forward->find(*port.service);
    if (entries == forward->end() || !entries->is_array()) continue;
    const std::string needle =
        fmt::format("{}/{}", port.port, port.proto == descriptor::PortProto::udp ? "udp" : "tcp");
    if (auto public_port = link_public_port(*entries, needle)) record.forward_ports[port.name] = *public_port;
  }
  return record;
}

}  // namespace vantrel::core::client
