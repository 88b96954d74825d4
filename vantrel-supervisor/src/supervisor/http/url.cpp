#include "supervisor/http/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "core/unicode.hpp"
#include "supervisor/http/curl_global.hpp"

namespace vantrel::supervisor::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

}  // namespace

std::optional<Origin> origin_of(std::string_view address) {
  if (!ensure_curl_ready()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string text(address);
  // No default scheme: an address without one is not absolute.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText scheme, host, port;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) return std::nullopt;
  if (host.text == nullptr || *host.text == '\0') return std::nullopt;
  Origin origin{core::unicode::to_ascii_lower(scheme.text), core::unicode::to_ascii_lower(host.text), 0};
  if (curl_url_get(url.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) == CURLUE_OK && port.text != nullptr) {
    std::string_view digits(port.text);
    std::from_chars(digits.data(), digits.data() + digits.size(), origin.port);
  }
  return origin;
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  if (!ensure_curl_ready()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string base_text(base);
  std::string reference_text(reference);
  // Setting a second, relative URL on a handle resolves it against the first.
  constexpr unsigned int kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference_text.c_str(), kFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText resolved;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved.text, 0) != CURLUE_OK || resolved.text == nullptr) {
    return std::nullopt;
  }
  return std::string(resolved.text);
}

bool is_loopback_host(std::string_view host) {
  std::string name = core::unicode::to_ascii_lower(host);
  if (name == "localhost") return true;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace vantrel::supervisor::http
