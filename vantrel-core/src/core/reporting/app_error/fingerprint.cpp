#include "core/reporting/app_error/fingerprint.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/digest/sha1.hpp"
#include "core/reporting/truncate.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::reporting {
namespace {

constexpr std::size_t kAbsent = std::string_view::npos;
constexpr std::size_t kMostFrames = 3;
constexpr std::size_t kFingerprintDigits = 16;
constexpr std::string_view kFrameSeparator = " < ";
constexpr std::string_view kCausedBy = "Caused by:";

// A frame holding one of these is no frame at all.
constexpr std::array<std::string_view, 3> kDiscardMarkers = {"__mh_execute_header", "<unknown>",
                                                             "___isPlatformVersionAtLeast"};

// Frames of frameworks, runtimes and system libraries say nothing about where the
// fault lies; they are passed over while other frames remain.
constexpr std::array<std::string_view, 37> kFilteredFrames = {
    "node_modules",
    "react-dom",
    "react.production",
    "webpack",
    "next/dist",
    "_next/static/chunks/framework",
    "java.lang.",
    "java.util.",
    "kotlin.",
    "kotlinx.coroutines",
    "android.os.",
    "android.app.",
    "dalvik.system",
    "com.android.internal",
    "RuntimeInit",
    "LoadedApk",
    "ZygoteInit",
    "ActivityThread",
    "Handler.dispatchMessage",
    "Looper.loop",
    "Foundation:",
    "UIKit:",
    "libswiftCore",
    "libdyld",
    "CoreFoundation",
    "libc.so",
    "libart.so",
    "libandroid_runtime",
    "libnativehelper",
    "libbase.so",
    "libutils.so",
    "libbinder",
    "libc++",
    "linker64",
    "core::panicking",
    "std::panicking",
    "core::result",
};

bool print_is_digit(char c) { return c >= '0' && c <= '9'; }

bool print_all_of(std::string_view text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

bool print_has_digit(std::string_view text) { return text.find_first_of("0123456789") != kAbsent; }

bool print_contains_any(std::string_view text, const auto& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != kAbsent) return true;
  }
  return false;
}

// Hexadecimal digits only, at least one of them decimal, and at least `minimum` long.
bool print_is_hex_id(std::string_view text, std::size_t minimum) {
  return text.size() >= minimum && print_all_of(text, unicode::is_ascii_hex_digit) && print_has_digit(text);
}

// Pieces of the text between runs of white space.
std::vector<std::string_view> print_split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece = 0;
  while (i < text.size()) {
    const auto decoded = unicode::decode_at(text, i);
    if (decoded.valid && unicode::is_white_space(decoded.scalar)) {
      if (i > piece) pieces.push_back(text.substr(piece, i - piece));
      piece = i + decoded.length;
    }
    i += decoded.length;
  }
  if (text.size() > piece) pieces.push_back(text.substr(piece));
  return pieces;
}

// Removes a ":" followed by decimal digits from the end, when there is one.
bool print_drop_number_suffix(std::string_view& text) {
  std::size_t digits = text.size();
  while (digits > 0 && print_is_digit(text[digits - 1])) --digits;
  if (digits == text.size() || digits == 0 || text[digits - 1] != ':') return false;
  text = text.substr(0, digits - 1);
  return true;
}

// The names GCC gives the copies of a function it specialises or splits: "[clone .isra.0]"
// after a demangled name ("f(int) const [clone .constprop.0] [clone .cold]"), and the same
// words as dotted suffixes of a name it could not demangle ("f.part.0", "main.cold").
constexpr std::array<std::string_view, 6> kCloneKinds = {"isra", "constprop", "part", "cold", "lto_priv", "localalias"};

// "f(int) [clone .isra.0]" is "f(int)": which copies of a function the compiler made
// depends on the optimisation, not on where the fault lies.
std::string_view print_without_clone_marks(std::string_view name) {
  constexpr std::string_view kMark = "[clone ";
  for (;;) {
    name = unicode::trim_white_space(name);
    if (!name.ends_with(']')) return name;
    const std::size_t mark = name.rfind(kMark);
    if (mark == kAbsent || name.find(']', mark) != name.size() - 1) return name;
    name = name.substr(0, mark);
  }
}

// "f.constprop.0" and "main.cold" are "f" and "main", for the same reason.
std::string_view print_without_clone_suffixes(std::string_view symbol) {
  for (;;) {
    std::string_view rest = symbol;
    std::size_t dot = rest.rfind('.');
    if (dot != kAbsent && dot + 1 < rest.size() && print_all_of(rest.substr(dot + 1), print_is_digit)) {
      rest = rest.substr(0, dot);  // the copy's number
      dot = rest.rfind('.');
    }
    if (dot == kAbsent || dot == 0) return symbol;
    const std::string_view kind = rest.substr(dot + 1);
    if (std::find(kCloneKinds.begin(), kCloneKinds.end(), kind) == kCloneKinds.end()) return symbol;
    symbol = rest.substr(0, dot);
  }
}

// "f(int) const" is "f": a native symbol's parameter list (with the qualifiers after it)
// says which overload ran, not where; a symbol without one is returned as it is. The
// parentheses of an "operator()" that has no parameter list after it are its name.
std::string_view print_without_parameters(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kQualifiers = {"const", "volatile", "noexcept", "&&", "&"};
  for (bool removed = true; removed;) {
    name = unicode::trim_white_space(name);
    removed = false;
    for (std::string_view qualifier : kQualifiers) {
      if (!name.ends_with(qualifier)) continue;
      const std::string_view before = name.substr(0, name.size() - qualifier.size());
      if (before.ends_with(' ') || before.ends_with(')')) {
        name = before;
        removed = true;
        break;
      }
    }
  }
  if (!name.ends_with(')')) return name;
  std::size_t depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      const std::string_view before = name.substr(0, i);
      if (i + 2 == name.size() && before.ends_with("operator")) return name;
      return unicode::trim_white_space(before);
    }
  }
  return name;
}

// A frame of a native backtrace after its "12# " number: "symbol(parameters) at
// path/file.cpp:12", "symbol in path/library.so" or an address in place of the symbol.
// The result is the file (or library) name and the symbol without its parameters and the
// compiler's clone marks, so that two builds (a debug and an optimised one) or two
// overloads of one function give the same frame.
std::optional<std::string> print_native_frame(std::string_view text) {
  std::string_view name = text;
  std::string location;
  for (std::string_view marker : {std::string_view(" at "), std::string_view(" in ")}) {
    if (const std::size_t at = text.rfind(marker); at != kAbsent) {
      name = text.substr(0, at);
      location = normalize_frame_location(unicode::trim_white_space(text.substr(at + marker.size())));
      break;
    }
  }
  std::string_view symbol = print_without_clone_suffixes(print_without_parameters(print_without_clone_marks(name)));
  if (symbol.size() >= 2 && symbol.starts_with("0x")) symbol = {};  // an address names nothing

  if (!location.empty() && !symbol.empty()) return fmt::format("{}:{}", location, symbol);
  if (!symbol.empty()) return std::string(symbol);
  if (!location.empty()) return location;
  return std::nullopt;
}

struct StackFrame {
  std::string normalized;
  std::string_view raw;
};

// The frames of the innermost cause, as the signature takes them: at most three,
// frames of the filter list passed over unless nothing else remains.
std::vector<std::string> print_signature_frames(std::string_view stack) {
  if (const std::size_t cause = stack.rfind(kCausedBy); cause != kAbsent) stack = stack.substr(cause);

  std::vector<StackFrame> frames;
  std::size_t start = 0;
  while (start < stack.size()) {
    std::size_t end = stack.find('\n', start);
    const std::size_t next = end == kAbsent ? stack.size() : end + 1;
    if (end == kAbsent) end = stack.size();
    std::string_view line = stack.substr(start, end - start);
    if (end < stack.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = next;
    auto frame = normalize_stack_frame(line);
    if (!frame || print_contains_any(*frame, kDiscardMarkers)) continue;
    frames.push_back(StackFrame{std::move(*frame), line});
  }

  std::vector<std::string> kept;
  for (const auto& frame : frames) {
    if (kept.size() == kMostFrames) break;
    if (print_contains_any(frame.normalized, kFilteredFrames) || print_contains_any(frame.raw, kFilteredFrames)) {
      continue;
    }
    kept.push_back(frame.normalized);
  }
  if (kept.empty() && !frames.empty()) kept.push_back(frames.front().normalized);
  return kept;
}

std::string print_signature_input(const Occurrence& occurrence) {
  if (occurrence.source == Source::api && occurrence.http) {
    const Http& http = *occurrence.http;
    return fmt::format("{} {} {}", http.method, normalize_frame_url(http.url), http.status);
  }
  if (occurrence.stack) {
    const auto frames = print_signature_frames(*occurrence.stack);
    if (!frames.empty()) {
      std::string text;
      for (const auto& frame : frames) {
        if (!text.empty()) text.append(kFrameSeparator);
        text.append(frame);
      }
      return text;
    }
  }
  if (occurrence.location && !occurrence.location->empty()) {
    std::string location = *occurrence.location;
    if (location.find("://") != kAbsent) location = normalize_chunk_name(normalize_frame_location(location));
    return fmt::format("{}: {}", location, normalize_error_message(occurrence.message));
  }
  return normalize_error_message(occurrence.message);
}

}  // namespace

std::string normalize_error_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (unicode::is_ascii_hex_digit(c)) {
      std::size_t run = i;
      while (run < text.size() && (unicode::is_ascii_hex_digit(text[run]) || text[run] == '-')) ++run;
      if (run - i >= 8 && print_has_digit(text.substr(i, run - i))) {
        out.push_back('#');
        i = run;
        continue;
      }
    }
    if (print_is_digit(c)) {
      while (i < text.size() && print_is_digit(text[i])) ++i;
      out.push_back('#');
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::optional<std::string> normalize_stack_frame(std::string_view line) {
  std::string_view text = unicode::trim_white_space(line);
  if (text.empty()) return std::nullopt;

  if (text.starts_with("at ")) {
    text.remove_prefix(3);
  } else if (print_is_digit(text.front())) {
    std::size_t skip = 0;
    while (skip < text.size() && print_is_digit(text[skip])) ++skip;
    // "12# ": the numbering of this program's own backtraces, whose frames read apart.
    if (skip < text.size() && text[skip] == '#') {
      return print_native_frame(unicode::trim_white_space(text.substr(skip + 1)));
    }
    while (skip < text.size() && (text[skip] == ' ' || text[skip] == ':')) ++skip;
    text.remove_prefix(skip);
  } else if (text.find_first_of("(/") == kAbsent) {
    return std::nullopt;
  }

  std::string_view name = text;
  std::string location;
  const std::size_t open = text.rfind('(');
  const std::size_t close = text.rfind(')');
  if (open != kAbsent && close != kAbsent && open < close) {
    name = unicode::trim_white_space(text.substr(0, open));
    location = normalize_chunk_name(normalize_frame_location(text.substr(open + 1, close - open - 1)));
  }

  std::string_view symbol = name;
  for (std::string_view piece : print_split_white_space(name)) {
    const bool address = piece.size() >= 2 && piece.starts_with("0x");
    if (address || print_all_of(piece, print_is_digit)) continue;
    symbol = piece;
    break;
  }
  symbol = unicode::trim_white_space(symbol);
  // Rust symbols end in a hash of the crate ("::h0123456789abcdef").
  if (const std::size_t hash = symbol.rfind("::h");
      hash != kAbsent && print_all_of(symbol.substr(hash + 3), unicode::is_ascii_hex_digit)) {
    symbol = symbol.substr(0, hash);
  }

  if (!location.empty() && !symbol.empty()) return fmt::format("{}:{}", location, symbol);
  if (!symbol.empty()) return std::string(symbol);
  if (!location.empty()) return location;
  return std::nullopt;
}

std::string normalize_frame_location(std::string_view text) {
  if (const std::size_t slash = text.find_last_of("/\\"); slash != kAbsent) text = text.substr(slash + 1);
  if (const std::size_t query = text.find('?'); query != kAbsent) text = text.substr(0, query);
  if (print_drop_number_suffix(text)) print_drop_number_suffix(text);
  return std::string(text);
}

std::string normalize_chunk_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == kAbsent) return std::string(name);
  const std::string_view stem = name.substr(0, dot);
  const std::string_view extension = name.substr(dot + 1);
  if (print_is_hex_id(stem, 8)) return fmt::format("chunk.{}", extension);
  for (char mark : {'-', '.'}) {
    const std::size_t at = stem.rfind(mark);
    if (at == kAbsent || at == 0) continue;
    if (print_is_hex_id(stem.substr(at + 1), 4)) return fmt::format("{}.{}", stem.substr(0, at), extension);
  }
  return std::string(name);
}

std::string normalize_frame_url(std::string_view text) {
  std::string_view path = text;
  if (const std::size_t scheme = text.find("://"); scheme != kAbsent) {
    const std::string_view rest = text.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    path = slash == kAbsent ? std::string_view("/") : rest.substr(slash);
  }
  if (const std::size_t cut = path.find_first_of("?#"); cut != kAbsent) path = path.substr(0, cut);

  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == kAbsent ? kAbsent : slash - start);
    const bool number = !piece.empty() && print_all_of(piece, print_is_digit);
    const bool long_id = piece.size() >= 16 && print_has_digit(piece) &&
                         print_all_of(piece, [](char c) { return unicode::is_ascii_hex_digit(c) || c == '-'; });
    out.append(number || long_id ? std::string_view("{id}") : piece);
    if (slash == kAbsent) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

ErrorFingerprint error_fingerprint(const Occurrence& occurrence) {
  ErrorFingerprint out;
  out.signature = truncate_text(print_signature_input(occurrence), kSignatureBudget);
  std::string input;
  input.reserve(occurrence.kind.size() + out.signature.size() + 8);
  input.append(source_name(occurrence.source));
  input.push_back('\x1f');
  input.append(occurrence.kind);
  input.push_back('\x1f');
  input.append(out.signature);
  out.fingerprint = digest::sha1_digest(input).substr(0, kFingerprintDigits);
  return out;
}

}  // namespace vantrel::core::reporting
