#include "core/minecraft/modpack/glob_match.hpp"

#include <bitset>
#include <cstdint>
#include <vector>

namespace vantrel::core::minecraft {
namespace {

enum class GlobToken : std::uint8_t { any_run, run_in_segment, one_char, literal };

struct GlobStep {
  GlobToken kind;
  char byte;  // for a literal
};

// The pattern cut into tokens, "**" taken before "*" from left to right.
template <class Steps>
void tokenize_glob(std::string_view pattern, Steps& steps) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      steps.push_back({GlobToken::any_run, 0});
      ++i;
    } else if (pattern[i] == '*') {
      steps.push_back({GlobToken::run_in_segment, 0});
    } else if (pattern[i] == '?') {
      steps.push_back({GlobToken::one_char, 0});
    } else {
      steps.push_back({GlobToken::literal, pattern[i]});
    }
  }
}

// The pattern as an automaton whose states are the token positions (the last one
// accepting): every state reachable after each byte is followed at once, so no
// combination of stars makes it try lengths one by one. Long patterns only.
template <class States, class Steps>
bool run_glob(const Steps& steps, std::string_view text, States active, States next) {
  const std::size_t count = steps.size();
  auto close = [&](States& states) {
    // A star may match nothing: it also stands at the position after it.
    for (std::size_t i = 0; i < count; ++i) {
      if (states[i] && steps[i].kind != GlobToken::one_char && steps[i].kind != GlobToken::literal)
        states[i + 1] = true;
    }
  };
  active[0] = true;
  close(active);
  for (char c : text) {
    bool any = false;
    for (std::size_t i = 0; i <= count; ++i) next[i] = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!active[i]) continue;
      switch (steps[i].kind) {
        case GlobToken::any_run:
          next[i] = true;
          any = true;
          break;
        case GlobToken::run_in_segment:
          if (c != '/') {
            next[i] = true;
            any = true;
          }
          break;
        case GlobToken::one_char:
          if (c != '/') {
            next[i + 1] = true;
            any = true;
          }
          break;
        case GlobToken::literal:
          if (c == steps[i].byte) {
            next[i + 1] = true;
            any = true;
          }
          break;
      }
    }
    if (!any) return false;
    close(next);
    std::swap(active, next);
  }
  return active[count];
}

// A fixed list for the usual short pattern, so that matching takes no allocation.
struct SmallSteps {
  static constexpr std::size_t kCapacity = 63;
  GlobStep items[kCapacity];
  std::size_t used = 0;
  void push_back(GlobStep step) { items[used++] = step; }
  [[nodiscard]] std::size_t size() const { return used; }
  const GlobStep& operator[](std::size_t i) const { return items[i]; }
};

// The same automaton for at most 63 tokens, one bit per state, every token stepped at once
// for each byte of the text.
bool run_small_glob(const SmallSteps& steps, std::string_view text) {
  std::uint64_t any_run = 0;         // stay on any byte
  std::uint64_t run_in_segment = 0;  // stay on any byte but "/"
  std::uint64_t one_char = 0;        // advance on any byte but "/"
  std::uint64_t literals[256];       // advance on this byte; valid where `known` is set
  std::bitset<256> known;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (steps[i].kind) {
      case GlobToken::any_run: any_run |= bit; break;
      case GlobToken::run_in_segment: run_in_segment |= bit; break;
      case GlobToken::one_char: one_char |= bit; break;
      case GlobToken::literal: {
        const auto byte = static_cast<unsigned char>(steps[i].byte);
        if (!known[byte]) literals[byte] = 0;
        known[byte] = true;
        literals[byte] |= bit;
        break;
      }
    }
  }
  const std::uint64_t stars = any_run | run_in_segment;
  auto close = [stars](std::uint64_t states) {
    for (;;) {
      const std::uint64_t grown = states | ((states & stars) << 1);
      if (grown == states) return states;
      states = grown;
    }
  };
  std::uint64_t active = close(1);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool slash = c == '/';
    const std::uint64_t advance = (known[byte] ? literals[byte] : 0) | (slash ? 0 : one_char);
    const std::uint64_t stay = any_run | (slash ? 0 : run_in_segment);
    active = ((active & advance) << 1) | (active & stay);
    if (active == 0) return false;
    active = close(active);
  }
  return (active >> steps.size()) & 1;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Literal bytes before the first wildcard and after the last one must stand at the two
  // ends of the text; most paths are told apart there, and only the middle is left.
  std::size_t first = 0;
  while (first < pattern.size() && pattern[first] != '*' && pattern[first] != '?') ++first;
  if (first == pattern.size()) return pattern == text;
  if (text.size() < first || text.substr(0, first) != pattern.substr(0, first)) return false;
  std::size_t last = pattern.size() - 1;
  while (pattern[last] != '*' && pattern[last] != '?') --last;
  const std::string_view suffix = pattern.substr(last + 1);
  if (text.size() - first < suffix.size() || !text.ends_with(suffix)) return false;
  pattern = pattern.substr(first, last + 1 - first);
  text = text.substr(first, text.size() - first - suffix.size());

  // The middle of the usual pattern is one star or a few question marks; those are decided
  // by the length and the slashes of what is left.
  if (pattern == "**") return true;
  if (pattern == "*") return text.find('/') == std::string_view::npos;
  if (pattern.find_first_not_of('?') == std::string_view::npos) {
    return text.size() == pattern.size() && text.find('/') == std::string_view::npos;
  }

  if (pattern.size() <= SmallSteps::kCapacity) {
    SmallSteps steps;
    tokenize_glob(pattern, steps);
    return run_small_glob(steps, text);
  }
  std::vector<GlobStep> steps;
  steps.reserve(pattern.size());
  tokenize_glob(pattern, steps);
  return run_glob(steps, text, std::vector<bool>(steps.size() + 1), std::vector<bool>(steps.size() + 1));
}

}  // namespace vantrel::core::minecraft
