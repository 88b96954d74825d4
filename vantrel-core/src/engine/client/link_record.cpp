#include "core/engine/client/link_record.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::core::client {

namespace {

bool is_link_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.';
    if (!allowed) return false;
  }
  return true;
}

bool all_decimal_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

std::optional<std::string> link_host(const json::Value& link) {
  if (auto domain = link.find("domain"); domain != link.end() && domain->is_object()) {
    if (auto uri = domain->find("uri"); uri != domain->end() && uri->is_string() &&
                                        !uri->get_ref<const std::string&>().empty()) {
      const std::string& host = uri->get_ref<const std::string&>();
      if (!is_link_host(host)) return std::nullopt;
      return host;
    }
  }
  auto fqdn = link.find("fqdn");
  if (fqdn == link.end() || !fqdn->is_string()) return std::nullopt;
  std::string_view host = fqdn->get_ref<const std::string&>();
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && colon + 1 < host.size() &&
      all_decimal_digits(host.substr(colon + 1))) {
    host = host.substr(0, colon);
  }
  if (!is_link_host(host)) return std::nullopt;
  return std::string(host);
}

// "40124:2456/udp" against the needle "2456/udp": the public port, 1 to 65535.
std::optional<std::uint16_t> forwarded_public_port(std::string_view text, std::string_view needle) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1) != needle) return std::nullopt;
  const std::string_view digits = text.substr(0, colon);
  if (!all_decimal_digits(digits) || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<LinkRecord> read_link_forward_ports(const std::vector<descriptor::Port>& ports,
                                                 const json::Value& link) {
  if (!link.is_object()) return std::nullopt;
  std::optional<std::string> host = link_host(link);
  if (!host) return std::nullopt;
  LinkRecord record{.host = std::move(*host), .ports = {}};

  auto forward = link.find("forward_ports");
  if (forward == link.end() || !forward->is_object()) return record;
  for (const descriptor::Port& port : ports) {
    if (!port.expose || !port.service) continue;
    auto texts = forward->find(*port.service);
    if (texts == forward->end() || !texts->is_array()) continue;
    const std::string needle =
        std::to_string(port.port) + (port.proto == descriptor::PortProto::tcp ? "/tcp" : "/udp");
    for (const json::Value& text : *texts) {
      if (!text.is_string()) continue;
      if (auto public_port = forwarded_public_port(text.get_ref<const std::string&>(), needle)) {
        record.ports[port.name] = *public_port;
        break;
      }
    }
  }
  return record;
}

}  // namespace vantrel::core::client
