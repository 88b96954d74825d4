#include "core/reporting/scrub.hpp"

#include <cstddef>

#include "core/reporting/redact.hpp"

namespace vantrel::core::reporting {
namespace {

constexpr std::size_t kNoMatch = std::string_view::npos;
constexpr std::size_t kLongestChatName = 48;

std::string scrub_cut(std::string_view line, std::size_t keep) {
  std::string out;
  out.reserve(keep + 1 + kChatMarker.size());
  out.append(line.substr(0, keep));
  out.push_back(' ');
  out.append(kChatMarker);
  return out;
}

// Where the ">" of a "<name> " chat prefix stands: the "<" at the start of the line or
// after a space, a name of 1 to 48 bytes without spaces, and a space after the ">".
std::size_t scrub_chat_name_end(std::string_view line) {
  for (std::size_t open = line.find('<'); open != kNoMatch; open = line.find('<', open + 1)) {
    if (open > 0 && line[open - 1] != ' ') continue;
    const std::size_t close = line.find('>', open + 1);
    if (close == kNoMatch) continue;
    const std::string_view name = line.substr(open + 1, close - open - 1);
    if (name.empty() || name.size() > kLongestChatName) continue;
    if (name.find_first_of(" <") != kNoMatch) continue;
    if (close + 1 >= line.size() || line[close + 1] != ' ') continue;
    return close;
  }
  return kNoMatch;
}

}  // namespace

std::string scrub_chat_line(std::string_view line) {
  if (const std::size_t name_end = scrub_chat_name_end(line); name_end != kNoMatch) {
    return scrub_cut(line, name_end + 1);
  }
  if (const std::size_t emote = line.find(": * "); emote != kNoMatch) {
    return scrub_cut(line, emote + 3);
  }
  if (const std::size_t whisper = line.find(" whispers to "); whisper != kNoMatch) {
    if (const std::size_t colon = line.find(": ", whisper); colon != kNoMatch) return scrub_cut(line, colon + 1);
  }
  constexpr std::string_view kCommandPhrase = "issued server command: ";
  if (const std::size_t phrase = line.find(kCommandPhrase); phrase != kNoMatch) {
    const std::size_t command = phrase + kCommandPhrase.size();
    if (const std::size_t space = line.find(' ', command); space != kNoMatch) {
      return redact_ip_addresses(scrub_cut(line, space));
    }
  }
  return redact_ip_addresses(line);
}

}  // namespace vantrel::core::reporting
