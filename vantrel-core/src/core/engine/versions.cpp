#include "core/engine/versions.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

constexpr std::size_t kMaxVersionBytes = 64;
// A quoted version is cut so that a long text cannot flood the message.
constexpr std::size_t kQuotedVersionChars = 64;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_plain_version(std::string_view version) {
  if (version.size() > kMaxVersionBytes) return false;
  std::size_t parts = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || ++parts > 6) return false;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_vendor_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes) return false;
  if (!unicode::is_ascii_letter(version[0]) && !is_ascii_digit(version[0])) return false;
  if (version.find("..") != std::string_view::npos) return false;
  for (char c : version) {
    if (!unicode::is_ascii_letter(c) && !is_ascii_digit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_plain_version(std::string_view version) {
  if (is_plain_version(version)) return {};
  return std::unexpected(fmt::format(
      "\"{}\" is not a version Vantrel can download: a version is numbers separated by dots, such as 1.4.5.8.",
      unicode::take_chars(version, kQuotedVersionChars)));
}

std::expected<void, std::string> check_vendor_version(std::string_view version) {
  if (is_vendor_version(version)) return {};
  return std::unexpected(fmt::format(
      "\"{}\" is not a version Vantrel can download: a version is letters, numbers, dots and dashes, such as "
      "2026.01.22-6f8bdbdc4.",
      unicode::take_chars(version, kQuotedVersionChars)));
}

std::expected<void, std::string> check_versioned_url(std::string_view address) {
  auto reason = [](std::string text) { return std::unexpected(std::move(text)); };
  std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return reason("is not a web address");
  std::string_view site = address.substr(scheme_end + 3);
  site = site.substr(0, site.find('/'));
  if (site.find_first_of("{}") != std::string_view::npos) {
    return reason("puts the version in the site's name rather than in the path");
  }

  const std::string never_opened = "has a '}' that was never opened";
  bool any_placeholder = false;
  std::size_t after_previous = 0;  // where the text after the last placeholder begins
  for (std::size_t open = address.find('{'); open != std::string_view::npos; open = address.find('{', after_previous)) {
    if (address.substr(after_previous, open - after_previous).find('}') != std::string_view::npos) {
      return reason(never_opened);
    }
    std::size_t close = address.find('}', open + 1);
    if (close == std::string_view::npos) return reason("has a '{' that is never closed");
    std::string_view placeholder = address.substr(open, close - open + 1);
    if (placeholder != "{version}" && placeholder != "{versionDigits}") {
      return reason(fmt::format("uses {}, and the only placeholders it may use are {} and {}", placeholder, "{version}",
                                "{versionDigits}"));
    }
    any_placeholder = true;
    after_previous = close + 1;
  }
  if (address.substr(after_previous).find('}') != std::string_view::npos) return reason(never_opened);
  if (!any_placeholder) {
    return reason(
        fmt::format("does not say where the version goes: it needs {} or {}", "{version}", "{versionDigits}"));
  }
  return {};
}

std::optional<std::string> xml_tag_text(std::string_view document, std::string_view tag) {
  const std::string opening = fmt::format("<{}>", tag);
  const std::string closing = fmt::format("</{}>", tag);
  std::size_t open = document.find(opening);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t begin = open + opening.size();
  std::size_t close = document.find(closing, begin);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = unicode::trim_white_space(document.substr(begin, close - begin));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::expected<std::string, std::string> current_vendor_version(std::string_view document) {
  std::optional<std::string> version = xml_tag_text(document, "release");
  if (!version) version = xml_tag_text(document, "latest");
  if (!version) version = xml_tag_text(document, "version");
  if (!version)
    return std::unexpected(std::string("the vendor's list of server versions does not name a current one."));
  if (auto checked = check_vendor_version(*version); !checked) return std::unexpected(std::move(checked.error()));
  return std::move(*version);
}

}  // namespace vantrel::core::engine
