#include "core/reporting/truncate.hpp"

namespace vantrel::core::reporting {
namespace {

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string truncate_text(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  const bool with_marker = budget >= kTruncatedMarker.size();
  std::size_t cut = with_marker ? budget - kTruncatedMarker.size() : budget;
  while (cut > 0 && is_utf8_continuation(text[cut])) --cut;
  std::string out;
  out.reserve(cut + kTruncatedMarker.size());
  out.append(text.substr(0, cut));
  if (with_marker) out.append(kTruncatedMarker);
  return out;
}

std::string truncate_log_tail(std::string text, std::size_t budget) {
  if (text.size() <= budget) return text;
  std::size_t start = text.size() - budget;
  while (start < text.size() && is_utf8_continuation(text[start])) ++start;
  if (auto line_end = text.find('\n', start); line_end != std::string::npos) start = line_end + 1;
  std::string out;
  out.reserve(kEarlierLinesDroppedMarker.size() + text.size() - start);
  out.append(kEarlierLinesDroppedMarker);
  out.append(std::string_view(text).substr(start));
  return out;
}

}  // namespace vantrel::core::reporting
