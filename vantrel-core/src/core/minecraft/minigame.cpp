#include "core/minecraft/minigame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/digest/sha1.hpp"
#include "core/json/lookup.hpp"
#include "core/minecraft/split_items.hpp"
#include "core/net/product_endpoints.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::string_view kPluginPathPrefix = "/api/minigame/plugins/";

// "%XX" escapes decoded; the two characters may also be "+" and one digit, read as a
// signed hexadecimal number. Nothing when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const char a = text[i + 1];
    const char b = text[i + 2];
    int value = -1;
    if (a == '+') {
      value = unicode::ascii_hex_value(b);
    } else if (const int high = unicode::ascii_hex_value(a), low = unicode::ascii_hex_value(b); high >= 0 && low >= 0) {
      value = high * 16 + low;
    }
    if (value < 0) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  if (!unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> plugin_file_name_from_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || !unicode::is_ascii_letter(url.front()))
    return std::nullopt;
  const std::string_view after = url.substr(scheme_end + 3);
  const std::size_t authority_end = after.find_first_of("/?#");
  if (authority_end == 0 || authority_end == std::string_view::npos || after[authority_end] != '/') {
    return std::nullopt;
  }
  std::string_view path = after.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  std::string candidate(path.substr(path.rfind('/') + 1));
  if (candidate.find('%') != std::string::npos) {
    std::optional<std::string> decoded = percent_decode_name(candidate);
    if (!decoded) return std::nullopt;
    candidate = std::move(*decoded);
  }
  candidate = std::string(unicode::trim_white_space(candidate));
  if (candidate.empty() || candidate == "." || candidate == ".." ||
      candidate.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) {
    return std::nullopt;
  }
  if (unicode::to_ascii_lower(candidate).ends_with(".jar")) return candidate;
  return fmt::format("{}.jar", candidate);
}

bool is_plugin_loader(std::string_view loader) { return loader == "paper" || loader == "spigot" || loader == "bukkit"; }

}  // namespace

std::vector<PluginPlanEntry> plan_minigame_plugins(std::string_view loader, const json::Value& environment) {
  std::vector<PluginPlanEntry> plan;
  const std::string* urls = json::find_string(environment, "CUSTOM_PLUGINS");
  if (!is_plugin_loader(loader) || urls == nullptr) return plan;
  for (std::string& url : split_trimmed_items(*urls, ',', '\n')) {
    std::string file_name = plugin_file_name_from_url(url).value_or(
        fmt::format("vantrel-plugin-{}.jar", digest::sha1_digest(url).substr(0, 12)));
    const bool taken = std::any_of(plan.begin(), plan.end(),
                                   [&](const PluginPlanEntry& entry) { return entry.file_name == file_name; });
    if (!taken) plan.push_back(PluginPlanEntry{std::move(url), std::move(file_name)});
  }
  return plan;
}

bool is_minigame_plugin_url(std::string_view url, const std::optional<std::string>& api_host) {
  for (std::size_t at = 0; at < url.size();) {
    const unicode::Decoded c = unicode::decode_at(url, at);
    if (c.scalar < 0x21 || (c.scalar >= 0x7F && c.scalar <= 0x9F) || unicode::is_white_space(c.scalar) ||
        c.scalar == '\\') {
      return false;
    }
    at += c.length;
  }
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !unicode::equals_ascii_ignore_case(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::size_t at_sign = authority.rfind('@');
  std::string_view host = at_sign == std::string_view::npos ? authority : authority.substr(at_sign + 1);
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (host.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  const std::string lower_host = unicode::to_ascii_lower(host);
  const bool known_host = std::any_of(kProductApiHosts.begin(), kProductApiHosts.end(),
                                      [&](std::string_view h) { return lower_host == h; }) ||
                          (api_host && !api_host->empty() && unicode::equals_ascii_ignore_case(host, *api_host));
  if (!known_host) return false;

  std::string_view path = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with(kPluginPathPrefix)) return false;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    const std::string raw = unicode::to_ascii_lower(
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    // "%2e" is a dot in disguise: "%2e%2e" climbs like "..".
    std::string piece;
    piece.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size();) {
      if (std::string_view(raw).substr(at, 3) == "%2e") {
        piece.push_back('.');
        at += 3;
      } else {
        piece.push_back(raw[at++]);
      }
    }
    if (piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return true;
}

}  // namespace vantrel::core::minecraft
