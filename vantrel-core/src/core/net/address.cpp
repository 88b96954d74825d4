#include "core/net/address.hpp"

#include <algorithm>

namespace vantrel::core::net {

bool is_loopback_address(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&address)) return (*v4)[0] == 127;
  const auto& v6 = std::get<Ipv6Address>(address);
  auto zero = [](std::uint8_t b) { return b == 0; };
  bool first_ten_zero = std::all_of(v6.begin(), v6.begin() + 10, zero);
  if (!first_ten_zero) return false;
  if (v6[10] == 0 && v6[11] == 0) {
    return std::all_of(v6.begin() + 12, v6.begin() + 15, zero) && v6[15] == 1;  // ::1
  }
  return v6[10] == 0xFF && v6[11] == 0xFF && v6[12] == 127;  // ::ffff:127.x.y.z
}

}  // namespace vantrel::core::net
