#include "core/minecraft/mods/modrinth_address.hpp"

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

std::string_view date_published_of(const json::Value& version) {
  const std::string* date = json::find_string(version, "date_published");
  return date == nullptr ? std::string_view() : std::string_view(*date);
}

}  // namespace

bool is_https_url(std::string_view text) {
  return text.size() >= 8 && unicode::equals_ascii_ignore_case(text.substr(0, 8), "https://");
}

std::optional<std::string> url_host(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  if (!unicode::equals_ascii_ignore_case(scheme, "http") && !unicode::equals_ascii_ignore_case(scheme, "https")) {
    return std::nullopt;
  }
  std::string_view authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::size_t port = authority.rfind(':');
  if (port != std::string_view::npos) authority = authority.substr(0, port);
  return unicode::to_ascii_lower(authority);
}

bool compare_by_date_published(const json::Value& a, const json::Value& b) {
  return date_published_of(b) < date_published_of(a);
}

}  // namespace vantrel::core::minecraft
