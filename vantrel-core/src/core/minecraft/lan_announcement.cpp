#include "core/minecraft/lan_announcement.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace vantrel::core::minecraft {

namespace {

constexpr char32_t kSectionSign = U'\u00A7';
constexpr std::size_t kHexColourLength = 14;  // "§x" and six "§" + digit pairs

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Decoded decoded = unicode::decode_at(text, at);
    points.push_back(decoded.scalar);
    at += decoded.length;
  }
  return points;
}

bool starts_hex_colour(const std::vector<char32_t>& points, std::size_t at) {
  if (points.size() - at < kHexColourLength) return false;
  if (points[at + 1] != U'x' && points[at + 1] != U'X') return false;
  for (std::size_t offset = 2; offset <= 12; offset += 2) {
    if (points[at + offset] != kSectionSign) return false;
  }
  return true;
}

void remove_all(std::string& text, std::string_view tag) {
  std::string kept;
  kept.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(tag, at)) != std::string::npos; at = found + tag.size()) {
    kept.append(text, at, found - at);
  }
  kept.append(text, at, std::string::npos);
  text = std::move(kept);
}

// Runs of white space become one blank; none is left at either end.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Decoded decoded = unicode::decode_at(text, at);
    if (unicode::is_white_space(decoded.scalar)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return out;
}

// What a client would show: the text without "§" codes (each "§" with the character
// after it).
bool has_visible_text(std::string_view text) {
  std::string shown;
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Decoded decoded = unicode::decode_at(text, at);
    at += decoded.length;
    if (decoded.scalar == kSectionSign) {
      if (at < text.size()) at += unicode::decode_at(text, at).length;
      continue;
    }
    shown.append(text.substr(at - decoded.length, decoded.length));
  }
  return !unicode::trim_white_space(shown).empty();
}

std::string clean_motd(std::string_view motd) {
  // Copied character by character: bytes that are not UTF-8 stay as they were.
  std::string text;
  const std::vector<char32_t> points = code_points(motd);
  std::size_t byte = 0;
  for (std::size_t at = 0; at < points.size();) {
    const std::size_t length = unicode::decode_at(motd, byte).length;
    if (points[at] == U'\n' || points[at] == U'\r') {
      text.push_back(' ');
    } else if (points[at] == kSectionSign && starts_hex_colour(points, at)) {
      for (std::size_t skipped = 0; skipped < kHexColourLength; ++skipped) {
        byte += unicode::decode_at(motd, byte).length;
      }
      at += kHexColourLength;
      continue;
    } else {
      text.append(motd.substr(byte, length));
    }
    byte += length;
    ++at;
  }
  remove_all(text, "[/MOTD]");
  remove_all(text, "[/AD]");
  std::string collapsed = collapse_white_space(text);
  if (!has_visible_text(collapsed)) return "A Minecraft Server";
  return collapsed;
}

}  // namespace

LanAnnouncement lan_announcement(std::string_view motd, std::uint16_t port) {
  LanAnnouncement announcement;
  announcement.payload = "[MOTD]" + clean_motd(motd) + "[/MOTD][AD]" + std::to_string(port) + "[/AD]";
  return announcement;
}

}  // namespace vantrel::core::minecraft
