#include "core/text/vdf.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::vdf {
namespace {

bool is_space_at(std::string_view text, std::size_t i, std::size_t& length) {
  unicode::Decoded d = unicode::decode_at(text, i);
  length = d.length;
  return d.valid && unicode::is_white_space(d.scalar);
}

std::expected<std::vector<VdfToken>, std::string> read_tokens(std::string_view text) {
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  while (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());

  std::vector<VdfToken> tokens;
  std::size_t i = 0;
  std::size_t length = 0;
  while (i < text.size()) {
    if (is_space_at(text, i, length)) {
      i += length;
      continue;
    }
    char c = text[i];
    if (c == '"') {
      std::string value;
      ++i;
      for (;;) {
        if (i >= text.size()) return std::unexpected("a quoted string never ends");
        char q = text[i++];
        if (q == '"') break;
        if (q != '\\') {
          value.push_back(q);
          continue;
        }
        if (i >= text.size()) return std::unexpected("a quoted string never ends");
        char escaped = text[i++];
        value.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped);
      }
      tokens.push_back({VdfToken::Kind::text, std::move(value)});
    } else if (c == '{') {
      tokens.push_back({VdfToken::Kind::open, {}});
      ++i;
    } else if (c == '}') {
      tokens.push_back({VdfToken::Kind::close, {}});
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      std::size_t lf = text.find('\n', i);
      i = lf == std::string_view::npos ? text.size() : lf + 1;
    } else {
      std::size_t start = i;
      while (i < text.size() && text[i] != '"' && text[i] != '{' && text[i] != '}' && !is_space_at(text, i, length)) {
        i += length;
      }
      tokens.push_back({VdfToken::Kind::text, std::string(text.substr(start, i - start))});
    }
  }
  return tokens;
}

}  // namespace

std::expected<VdfSection, std::string> parse_vdf_section(std::span<const VdfToken> tokens, std::size_t& position,
                                                         std::size_t depth) {
  if (depth > vdf_max_depth) return std::unexpected("nested too deeply");
  VdfSection nodes;
  while (position < tokens.size()) {
    const VdfToken& key = tokens[position];
    if (key.kind == VdfToken::Kind::close) return nodes;
    if (key.kind == VdfToken::Kind::open) return std::unexpected("a section with no name");
    if (position + 1 >= tokens.size() || tokens[position + 1].kind == VdfToken::Kind::close) {
      return std::unexpected(fmt::format("\"{}\" has no value", key.text));
    }
    const VdfToken& next = tokens[position + 1];
    if (next.kind == VdfToken::Kind::text) {
      nodes.push_back(VdfNode{key.text, next.text});
      position += 2;
      continue;
    }
    position += 2;
    auto body = parse_vdf_section(tokens, position, depth + 1);
    if (!body) return body;
    ++position;  // the closing brace; a body that ran out of tokens has failed above
    nodes.push_back(VdfNode{key.text, std::move(*body)});
  }
  if (depth > 0) return std::unexpected("a section never closes");
  return nodes;
}

std::expected<VdfSection, std::string> parse_vdf(std::string_view text) {
  auto tokens = read_tokens(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  std::size_t position = 0;
  auto document = parse_vdf_section(*tokens, position, 0);
  if (document && position < tokens->size()) return std::unexpected("unexpected `}`");
  return document;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size();) {
    unicode::Decoded d = unicode::decode_at(name, i);
    i += d.length;
    char32_t c = d.scalar;
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace vantrel::core::vdf
