#include "core/engine/client/join.hpp"

#include <fmt/format.h>

namespace vantrel::core::client {

namespace {

constexpr std::size_t kMaxJoinArgs = 16;
constexpr std::size_t kMinFlag = 2;
constexpr std::size_t kMaxFlag = 32;
constexpr std::size_t kMaxPortName = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }
bool is_port_name_char(char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; }

// "-x", "+connect": a sign, a letter, then letters, digits, "-", "." and "_".
bool is_join_flag(std::string_view text) {
  if (text.size() < kMinFlag || text.size() > kMaxFlag) return false;
  if ((text[0] != '-' && text[0] != '+') || !is_letter(text[1])) return false;
  for (char c : text.substr(2)) {
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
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
    if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.') return false;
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

}  // namespace vantrel::core::client
