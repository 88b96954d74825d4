#include "core/engine/client/join.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace vantrel::core::client {

namespace {

constexpr std::size_t kMaxJoinArgs = 16;
constexpr std::size_t kMinFlag = 2;
constexpr std::size_t kMaxFlag = 32;
constexpr std::size_t kMaxPortName = 32;
constexpr std::size_t kMaxJoinLink = 512;
constexpr std::size_t kMaxJoinHost = 253;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_port_name_char(char c) { return unicode::is_ascii_letter(c) || is_digit(c) || c == '-' || c == '_'; }

// "-x", "+connect": a sign, a letter, then letters, digits, "-", "." and "_".
bool is_join_flag(std::string_view text) {
  if (text.size() < kMinFlag || text.size() > kMaxFlag) return false;
  if ((text[0] != '-' && text[0] != '+') || !unicode::is_ascii_letter(text[1])) return false;
  for (char c : text.substr(2)) {
    if (!unicode::is_ascii_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// 1 to 253 ASCII letters, digits, "." and "-". A host handed to a program as an argument
// must also not begin with "-", or it would read as an option.
bool is_join_host(std::string_view host, bool as_argument) {
  if (host.empty() || host.size() > kMaxJoinHost) return false;
  if (as_argument && host.front() == '-') return false;
  for (char c : host) {
    if (!unicode::is_ascii_letter(c) && !is_digit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool is_join_link_literal(char c) {
  static constexpr std::string_view punctuation = "%&+-./:=?_~";
  return unicode::is_ascii_letter(c) || is_digit(c) || punctuation.find(c) != std::string_view::npos;
}

// The text of one placeholder value ("host" or "port:NAME") for this link.
std::expected<std::string, std::string> join_placeholder_text(std::string_view value, const LinkRecord& link,
                                                              bool as_argument) {
  if (value == "host") {
    if (!is_join_host(link.host, as_argument)) return std::unexpected(std::string(kJoinLinkRefused));
    return link.host;
  }
  auto port = link.forward_ports.find(std::string(value.substr(5)));
  if (port == link.forward_ports.end() || port->second == 0) return std::unexpected(std::string(kNoPublicPort));
  return std::to_string(port->second);
}

}  // namespace

bool is_store_product_id(std::string_view text) {
  if (text.size() != 12) return false;
  for (char c : text) {
    if (!is_digit(c) && !is_upper(c)) return false;
  }
  return true;
}

bool is_package_family_name(std::string_view text) {
  std::size_t underscore = text.rfind('_');
  if (underscore == std::string_view::npos) return false;
  std::string_view name = text.substr(0, underscore);
  std::string_view publisher = text.substr(underscore + 1);
  if (name.size() < 3 || name.size() > 50 || publisher.size() != 13) return false;
  for (char c : name) {
    if (!unicode::is_ascii_letter(c) && !is_digit(c) && c != '-' && c != '.') return false;
  }
  for (char c : publisher) {
    if (!is_digit(c) && !is_lower(c)) return false;
  }
  return true;
}

std::optional<std::string> parse_join_placeholder(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::string_view inner = text.substr(1, text.size() - 2);
  if (inner == "host") return std::string(inner);
  constexpr std::string_view port = "port:";
  if (!inner.starts_with(port)) return std::nullopt;
  std::string_view name = inner.substr(port.size());
  if (name.empty() || name.size() > kMaxPortName) return std::nullopt;
  for (char c : name) {
    if (!is_port_name_char(c)) return std::nullopt;
  }
  return std::string(inner);
}

std::optional<std::vector<std::string>> parse_join_template(std::string_view text) {
  if (auto one = parse_join_placeholder(text)) return std::vector<std::string>{std::move(*one)};
  std::size_t joint = text.find("}:{");
  if (joint == std::string_view::npos) return std::nullopt;
  auto left = parse_join_placeholder(fmt::format("{}}}", text.substr(0, joint)));
  auto right = parse_join_placeholder(fmt::format("{{{}", text.substr(joint + 3)));
  if (!left || !right) return std::nullopt;
  return std::vector<std::string>{std::move(*left), std::move(*right)};
}

std::vector<std::string> template_port_names(const std::vector<std::string>& placeholders) {
  std::vector<std::string> names;
  for (const std::string& value : placeholders) {
    if (value.starts_with("port:")) names.push_back(value.substr(5));
  }
  return names;
}

std::optional<std::string> check_join_args(const std::vector<std::string>& join_args) {
  if (join_args.empty() || join_args.size() > kMaxJoinArgs) {
    return fmt::format("client.joinArgs has 1 to {} elements", kMaxJoinArgs);
  }
  for (const std::string& element : join_args) {
    if (is_join_flag(element) || parse_join_template(element)) continue;
    return fmt::format(
        "client.joinArgs element \"{}\" is not a flag, "
        "{{host}}, {{port:<name>}} or the two joined by ':'",
        element);
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> build_join_args(const std::vector<std::string>& join_args,
                                                                     const LinkRecord& link) {
  if (check_join_args(join_args)) return std::unexpected(std::string(kJoinLinkRefused));
  std::vector<std::string> built;
  built.reserve(join_args.size());
  for (const std::string& element : join_args) {
    if (is_join_flag(element)) {
      built.push_back(element);
      continue;
    }
    std::string expanded;
    const std::optional<std::vector<std::string>> placeholders = parse_join_template(element);
    for (const std::string& value : *placeholders) {
      auto text = join_placeholder_text(value, link, /*as_argument=*/true);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!expanded.empty()) expanded.push_back(':');
      expanded += *text;
    }
    built.push_back(std::move(expanded));
  }
  return built;
}

std::expected<std::string, std::string> build_join_link(std::string_view join_url, const LinkRecord& link) {
  const std::string_view url = unicode::trim_white_space(join_url);
  if (url.empty() || url.size() > kMaxJoinLink) return std::unexpected(std::string(kNoJoinOffered));
  if (!url.starts_with("steam:")) return std::unexpected(std::string(kJoinLinkRefused));
  std::string built;
  std::size_t at = 0;
  while (at < url.size()) {
    const std::size_t open = url.find('{', at);
    const std::string_view literal =
        url.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at);
    for (char c : literal) {
      if (!is_join_link_literal(c)) return std::unexpected(std::string(kJoinLinkRefused));
    }
    built += literal;
    if (open == std::string_view::npos) break;
    const std::size_t close = url.find('}', open);
    if (close == std::string_view::npos) return std::unexpected(std::string(kJoinLinkRefused));
    auto value = parse_join_placeholder(url.substr(open, close - open + 1));
    if (!value) return std::unexpected(std::string(kJoinLinkRefused));
    auto text = join_placeholder_text(*value, link, /*as_argument=*/false);
    if (!text) return std::unexpected(std::move(text.error()));
    built += *text;
    at = close + 1;
  }
  return built;
}

std::optional<std::string> json_string_value(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace vantrel::core::client
