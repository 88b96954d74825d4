#include "supervisor/minecraft_fetch/host_for_message.hpp"

#include <algorithm>

namespace vantrel::supervisor {
namespace {

// Credentials in an address must never reach a message: keep what follows the last '@'
// of the authority.
std::string without_user_part(std::string_view authority, std::string_view rest) {
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(authority) + std::string(rest);
}

}  // namespace

std::string url_host_for_message(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) {
    auto slash = address.find('/');
    std::string_view head = address.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : address.substr(slash);
    return without_user_part(head, rest);
  }
  std::string_view after = address.substr(scheme_end + 3);
  auto end = std::min(after.find('/'), after.find("://"));
  return without_user_part(after.substr(0, end), {});
}

std::string url_document_for_message(std::string_view address) {
  const auto scheme_end = address.find("://");
  // Without a scheme the host part already runs on to the path.
  if (scheme_end == std::string_view::npos) return url_host_for_message(address.substr(0, address.find_first_of("?#")));
  std::string_view after = address.substr(scheme_end + 3);
  const std::size_t slash = after.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return url_host_for_message(address) + std::string(path);
}

}  // namespace vantrel::supervisor
