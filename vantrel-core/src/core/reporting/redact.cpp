#include "core/reporting/redact.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/unicode.hpp"

namespace vantrel::core::reporting {
namespace {

// Every pattern starts with an ASCII byte, so scanning byte by byte finds exactly the
// places a scan character by character would: a byte inside a multi-byte character
// never starts a match and never counts as a letter, digit or "_".

constexpr std::size_t kNone = std::string_view::npos;

bool redact_is_digit(char c) { return c >= '0' && c <= '9'; }
bool redact_is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool redact_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool redact_is_alnum(char c) { return unicode::is_ascii_letter(c) || redact_is_digit(c); }
bool redact_is_word(char c) { return redact_is_alnum(c) || c == '_'; }

bool redact_is_token_char(char c) {
  return redact_is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}
bool redact_is_web_token_char(char c) { return redact_is_alnum(c) || c == '-' || c == '.' || c == '=' || c == '_'; }
bool redact_is_email_local(char c) {
  return redact_is_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool redact_is_host_char(char c) { return redact_is_alnum(c) || c == '-' || c == '.'; }

// The pattern at `at`, ASCII letters compared without regard to case.
bool redact_matches_at(std::string_view text, std::size_t at, std::string_view pattern) {
  return text.size() - at >= pattern.size() &&
         unicode::equals_ascii_ignore_case(text.substr(at, pattern.size()), pattern);
}

bool redact_word_before(std::string_view text, std::size_t at) { return at > 0 && redact_is_word(text[at - 1]); }

std::size_t redact_skip(std::string_view text, std::size_t from, bool (*keep)(char)) {
  while (from < text.size() && keep(text[from])) ++from;
  return from;
}

// Builds a pass's output: unchanged stretches are copied in one piece when the next
// replacement (or the end) is reached.
class RedactWriter {
 public:
  explicit RedactWriter(std::string_view text) : text_(text) { out_.reserve(text.size()); }

  // Copies what lies between the last replacement and `to`, then writes `marker`.
  void replace(std::size_t to, std::string_view marker, std::size_t resume) {
    out_.append(text_.substr(copied_, to - copied_));
    out_.append(marker);
    copied_ = resume;
  }

  [[nodiscard]] std::string finish() && {
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

  // Ends the text at `to`, dropping the rest.
  [[nodiscard]] std::string finish_at(std::size_t to, std::string_view marker) && {
    out_.append(text_.substr(copied_, to - copied_));
    out_.append(marker);
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
};

// Pass 1: PEM blocks whose label names a private key. Certificates and public keys stay.
std::string redact_private_keys(std::string_view text) {
  constexpr std::string_view kOpen = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  constexpr std::string_view kPrivateKey = "PRIVATE KEY";
  constexpr std::string_view kLineEnd = "PRIVATE KEY-----";
  RedactWriter out(text);
  std::size_t search = 0;
  while (true) {
    const std::size_t open = text.find(kOpen, search);
    if (open == kNone) break;
    const std::size_t label = open + kOpen.size();
    const std::size_t dashes = text.find(kDashes, label);
    if (dashes == kNone || text.substr(label, dashes - label).find(kPrivateKey) == kNone) {
      search = label;
      continue;
    }
    // The block ends after the closing line, the second "PRIVATE KEY-----" from the
    // header on; a block that never closes takes the rest of the text with it.
    const std::size_t header_end = text.find(kLineEnd, open);
    const std::size_t closing_end = header_end == kNone ? kNone : text.find(kLineEnd, header_end + kLineEnd.size());
    if (closing_end == kNone) return std::move(out).finish_at(open, kPrivateKeyMarker);
    search = closing_end + kLineEnd.size();
    out.replace(open, kPrivateKeyMarker, search);
  }
  return std::move(out).finish();
}

// Pass 2: authorization header values, bearer and access tokens, JSON Web Tokens.
std::string redact_tokens(std::string_view text) {
  constexpr std::string_view kAuthorization = "authorization";
  constexpr std::string_view kBearer = "bearer ";
  constexpr std::string_view kAccessToken = "access-token ";
  constexpr std::size_t kWebTokenMinimum = 40;
  RedactWriter out(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char lower = unicode::to_ascii_lower(text[i]);
    if (lower == 'a') {
      if (redact_matches_at(text, i, kAuthorization)) {
        std::size_t j = i + kAuthorization.size();
        while (j < n && text[j] == ' ') ++j;
        if (j < n && (text[j] == ':' || text[j] == '=')) {
          std::size_t line_end = j + 1;
          while (line_end < n && text[line_end] != '\n' && text[line_end] != '\r') ++line_end;
          out.replace(j + 1, " [token redacted]", line_end);
          i = line_end;
          continue;
        }
      }
      if (redact_matches_at(text, i, kAccessToken)) {
        const std::size_t value = i + kAccessToken.size();
        const std::size_t end = redact_skip(text, value, redact_is_token_char);
        if (end > value) {
          out.replace(value, kTokenMarker, end);
          i = end;
          continue;
        }
      }
    } else if (lower == 'b') {
      if (redact_matches_at(text, i, kBearer)) {
        const std::size_t value = i + kBearer.size();
        const std::size_t end = redact_skip(text, value, redact_is_token_char);
        if (end > value) {
          out.replace(value, kTokenMarker, end);
          i = end;
          continue;
        }
      }
    } else if (lower == 'e') {
      if (redact_matches_at(text, i, "eyj") && !redact_word_before(text, i)) {
        const std::size_t end = redact_skip(text, i, redact_is_web_token_char);
        if (end - i >= kWebTokenMinimum) {
          out.replace(i, kTokenMarker, end);
          i = end;
          continue;
        }
      }
    }
    ++i;
  }
  return std::move(out).finish();
}

// Where the authority of a URL ends: white space, "/", "?", "#", a double quote or an
// apostrophe.
std::size_t redact_authority_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const char c = text[i];
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == ' ' || (c >= '\t' && c <= '\r')) break;
      ++i;
      continue;
    }
    const auto decoded = unicode::decode_at(text, i);
    if (decoded.valid && unicode::is_white_space(decoded.scalar)) break;
    i += decoded.length;
  }
  return i;
}

// Pass 3: the user information of any URL, up to the last "@" of its authority.
std::string redact_url_credentials(std::string_view text) {
  RedactWriter out(text);
  std::size_t search = 0;
  while (true) {
    const std::size_t scheme_end = text.find("://", search);
    if (scheme_end == kNone) break;
    const std::size_t start = scheme_end + 3;
    const std::size_t end = redact_authority_end(text, start);
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == kNone) {
      search = start;
      continue;
    }
    search = start + at;
    out.replace(start, kSecretMarker, search);
  }
  return std::move(out).finish();
}

constexpr std::array<std::string_view, 8> kSecretKeys = {"password", "passwd",      "secret",     "token",
                                                         "privkey",  "private_key", "privatekey", "api_key"};

// A key may stand at the start, after anything but a letter or digit, or after a
// lower-case letter when its own first letter is a capital (a camel-case join such as
// "apiToken").
bool redact_key_boundary(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  if (!redact_is_alnum(before)) return true;
  return redact_is_lower(before) && redact_is_upper(text[at]);
}

struct SecretValue {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The value of a secret key that starts at `at`: key, an optional double quote, spaces
// or tabs, ":" or "=", spaces or tabs, then a quoted or bare value that is not empty.
std::optional<SecretValue> redact_secret_value_at(std::string_view text, std::string_view lower, std::size_t at) {
  std::string_view key;
  for (std::string_view candidate : kSecretKeys) {
    if (lower.substr(at, candidate.size()) == candidate && redact_key_boundary(text, at)) {
      key = candidate;
      break;
    }
  }
  if (key.empty()) return std::nullopt;
  // "Unexpected token" is how parsers report a syntax error, not a secret.
  if (key == "token" && at >= 11 && lower.substr(at - 11, 11) == "unexpected ") return std::nullopt;

  const std::size_t n = text.size();
  std::size_t j = at + key.size();
  if (j >= n || redact_is_word(text[j])) return std::nullopt;
  if (text[j] == '"') ++j;
  while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j >= n || (text[j] != ':' && text[j] != '=')) return std::nullopt;
  ++j;
  while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
  if (j >= n) return std::nullopt;

  SecretValue value;
  if (text[j] == '"' || text[j] == '\'') {
    value.begin = j + 1;
    value.end = text.find(text[j], value.begin);
    if (value.end == kNone) value.end = n;
  } else {
    value.begin = j;
    value.end = text.find_first_of(std::string_view("\t\n\f\r &,;}"), j);
    if (value.end == kNone) value.end = n;
  }
  if (value.end == value.begin) return std::nullopt;
  return value;
}

// Pass 4: values given to keys such as "password" or "token".
std::string redact_secret_values(std::string_view text) {
  const std::string lower = unicode::to_ascii_lower(text);
  RedactWriter out(text);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = lower[i];
    if (c == 'p' || c == 's' || c == 't' || c == 'a') {
      if (auto value = redact_secret_value_at(text, lower, i)) {
        out.replace(value->begin, kSecretMarker, value->end);
        i = value->end;
        continue;
      }
    }
    ++i;
  }
  return std::move(out).finish();
}

bool redact_ends_url(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case ')':
    case ',':
    case '<':
    case '>':
    case '`': return true;
    default: return false;
  }
}

// Pass 5: the query and fragment of http and https URLs.
std::string redact_url_queries(std::string_view text) {
  RedactWriter out(text);
  std::size_t i = 0;
  while (i < text.size()) {
    if (unicode::to_ascii_lower(text[i]) == 'h' && !redact_word_before(text, i) &&
        (redact_matches_at(text, i, "https://") || redact_matches_at(text, i, "http://"))) {
      std::size_t end = i;
      while (end < text.size() && !redact_ends_url(text[end])) ++end;
      const std::size_t question = text.substr(i, end - i).find('?');
      if (question != kNone) out.replace(i + question + 1, kQueryMarker, end);
      i = end;
      continue;
    }
    ++i;
  }
  return std::move(out).finish();
}

// Pass 6: e-mail addresses. A local part never reaches back into an earlier address.
std::string redact_email_addresses(std::string_view text) {
  RedactWriter out(text);
  std::size_t last_end = 0;
  std::size_t i = text.find('@');
  while (i != kNone) {
    std::size_t local = i;
    while (local > last_end && redact_is_email_local(text[local - 1])) --local;
    const std::size_t domain_end = redact_skip(text, i + 1, redact_is_host_char);
    const std::string_view domain = text.substr(i + 1, domain_end - i - 1);
    const std::size_t dot = domain.find('.');
    if (local < i && dot != kNone && dot != 0 && dot + 1 < domain.size()) {
      out.replace(local, kEmailMarker, domain_end);
      last_end = domain_end;
      i = text.find('@', domain_end);
    } else {
      i = text.find('@', i + 1);
    }
  }
  return std::move(out).finish();
}

bool redact_is_separator(char c) { return c == '/' || c == '\\'; }

// Length of a user folder prefix at `at`: "C:\Users\" with either slash kind,
// "/Users/" or "/home/"; 0 when none starts there.
std::size_t redact_user_folder_prefix(std::string_view text, std::size_t at) {
  if (text.size() - at >= 9 && unicode::is_ascii_letter(text[at]) && text[at + 1] == ':' &&
      redact_is_separator(text[at + 2]) && redact_matches_at(text, at + 3, "users") &&
      redact_is_separator(text[at + 8])) {
    return 9;
  }
  if (redact_matches_at(text, at, "/users/")) return 7;
  if (redact_matches_at(text, at, "/home/")) return 6;
  return 0;
}

// Pass 7: iOS app container folders and the user name in home and user folders.
std::string redact_folders(std::string_view text) {
  constexpr std::string_view kContainerPrefix = "/var/mobile/Containers/Data/Application/";
  RedactWriter out(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c != '/' && c != '\\' && !unicode::is_ascii_letter(c)) {
      ++i;
      continue;
    }
    if (c == '/' && redact_matches_at(text, i, kContainerPrefix)) {
      const std::size_t run = i + kContainerPrefix.size();
      std::size_t end = run;
      while (end < n && (unicode::is_ascii_hex_digit(text[end]) || text[end] == '-')) ++end;
      if (end > run) {
        out.replace(i, kContainerMarker, end);
        i = end;
        continue;
      }
    }
    if (!redact_word_before(text, i)) {
      if (const std::size_t prefix = redact_user_folder_prefix(text, i); prefix > 0) {
        const std::size_t name = i + prefix;
        std::size_t name_end = text.find_first_of("/\\", name);
        if (name_end == kNone) name_end = n;
        if (name_end > name) {
          out.replace(name, kUserMarker, name_end);
          i = name_end;
          continue;
        }
      }
    }
    ++i;
  }
  return std::move(out).finish();
}

// End of a dotted IPv4 address of four octets of at most 255 starting at `at`.
std::optional<std::size_t> redact_ipv4_end(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  std::size_t i = at;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= n || text[i] != '.') return std::nullopt;
      ++i;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < 3 && i < n && redact_is_digit(text[i])) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || value > 255) return std::nullopt;
  }
  // A fifth dotted number makes it a version, not an address.
  if (i + 1 < n && text[i] == '.' && redact_is_digit(text[i + 1])) return std::nullopt;
  return i;
}

// Past a ":" and the port digits that directly follow an address, if any.
std::size_t redact_skip_port(std::string_view text, std::size_t at) {
  if (at + 1 < text.size() && text[at] == ':' && redact_is_digit(text[at + 1])) {
    return redact_skip(text, at + 1, redact_is_digit);
  }
  return at;
}

bool redact_is_ipv6_char(char c) { return unicode::is_ascii_hex_digit(c) || c == '.' || c == ':'; }

}  // namespace

std::string redact_ip_addresses(std::string_view text) {
  RedactWriter out(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '[') {
      // The first "]" must close a run of address characters: scanning only that run
      // keeps the pass linear on text full of brackets.
      const std::size_t close = redact_skip(text, i + 1, redact_is_ipv6_char);
      if (close < n && text[close] == ']' && close > i + 1) {
        const std::string_view inside = text.substr(i + 1, close - i - 1);
        std::size_t colons = 0;
        for (char x : inside) colons += x == ':' ? 1 : 0;
        if (colons >= 7 || inside.find("::") != kNone) {
          const std::size_t end = redact_skip_port(text, close + 1);
          out.replace(i, kIpMarker, end);
          i = end;
          continue;
        }
      }
    } else if (redact_is_digit(c)) {
      const bool starts_number =
          i == 0 || !(redact_is_alnum(text[i - 1]) || text[i - 1] == '-' || text[i - 1] == '.' || text[i - 1] == '_');
      if (starts_number) {
        if (auto address_end = redact_ipv4_end(text, i)) {
          const std::size_t end = redact_skip_port(text, *address_end);
          out.replace(i, kIpMarker, end);
          i = end;
          continue;
        }
      }
    }
    ++i;
  }
  return std::move(out).finish();
}

std::string redact_sensitive_text(std::string_view text) {
  std::string out = redact_private_keys(text);
  out = redact_tokens(out);
  out = redact_url_credentials(out);
  out = redact_secret_values(out);
  out = redact_url_queries(out);
  out = redact_email_addresses(out);
  out = redact_folders(out);
  return redact_ip_addresses(out);
}

backup::BackupState set_redacted_error(backup::BackupState state, std::optional<std::string_view> error) {
  if (error) {
    state.error = redact_sensitive_text(*error);
  } else {
    state.error.reset();
  }
  return state;
}

}  // namespace vantrel::core::reporting
