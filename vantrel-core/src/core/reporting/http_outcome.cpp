#include "core/reporting/http_outcome.hpp"

#include <string>

#include "core/unicode.hpp"

namespace vantrel::core::reporting {
namespace {

std::string outcome_without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = unicode::decode_at(text, i);
    if (!(decoded.valid && unicode::is_white_space(decoded.scalar))) out.append(text.substr(i, decoded.length));
    i += decoded.length;
  }
  return out;
}

}  // namespace

bool classify_http_outcome(std::optional<std::uint16_t> status, std::string_view body) {
  if (!status) return true;
  if (*status == 409) {
    return outcome_without_white_space(body).find(R"("code":"stale_write")") != std::string::npos;
  }
  return *status == 408 || *status == 429 || *status >= 500;
}

}  // namespace vantrel::core::reporting
