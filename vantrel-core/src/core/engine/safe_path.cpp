#include "core/engine/safe_path.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <numeric>
#include <queue>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::engine {

namespace {

bool is_reserved_character(char c) { return std::string_view("<>:\"\\|?*{}").find(c) != std::string_view::npos; }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_safe_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.back() == ' ' || part.back() == '.') return false;
  return !is_device_name_part(part);
}

// `longer` is `shorter` followed by "/" and anything.
bool extends_with_slash(std::string_view longer, std::string_view shorter) {
  return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

}  // namespace

bool is_device_name_part(std::string_view part, char lowest_port) {
  const std::string stem = unicode::to_ascii_upper(part.substr(0, part.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= lowest_port &&
         stem[3] <= '9';
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  for (std::size_t at = 0; at < path.size();) {
    unicode::Decoded d = unicode::decode_at(path, at);
    if (d.valid && (is_control(d.scalar) || (d.scalar < 0x80 && is_reserved_character(static_cast<char>(d.scalar))))) {
      return false;
    }
    at += d.length;
  }
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    if (!is_safe_part(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void check_server_path(std::string_view path, std::string_view subject, std::vector<std::string>& problems) {
  if (path.empty()) return;
  // The operating system ends a path at its first NUL, so "..\0" would be opened as "..":
  // a control character anywhere makes the path unusable, and it is not echoed back.
  for (std::size_t at = 0; at < path.size();) {
    unicode::Decoded d = unicode::decode_at(path, at);
    if (d.valid && is_control(d.scalar)) {
      problems.push_back(fmt::format("{} holds a control character, which no file name may contain.", subject));
      return;
    }
    at += d.length;
  }
  if (path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':')) {
    problems.push_back(
        fmt::format("{} is given as \"{}\", and it has to be inside the server's own folder.", subject, path));
    return;
  }
  for (std::size_t start = 0;;) {
    std::size_t separator = path.find_first_of("/\\", start);
    std::string_view piece = path.substr(start, separator == std::string_view::npos ? separator : separator - start);
    if (piece == "..") {
      problems.push_back(
          fmt::format("{} is given as \"{}\", which points outside the server's own folder.", subject, path));
      return;
    }
    if (separator == std::string_view::npos) return;
    start = separator + 1;
  }
}

bool is_enclosed_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  const bool drive = name.size() > 1 && name[1] == ':' && unicode::is_ascii_letter(name[0]);
  if (name.starts_with('/') || name.starts_with('\\') || drive) return false;
  std::size_t depth = 0;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool paths_overlap(std::string_view a, std::string_view b) {
  std::string la = unicode::to_lower(a);
  std::string lb = unicode::to_lower(b);
  return la == lb || extends_with_slash(la, lb) || extends_with_slash(lb, la);
}

std::vector<bool> overlaps_an_earlier_path(const std::vector<std::string_view>& paths) {
  const std::size_t n = paths.size();
  std::vector<bool> overlaps(n, false);
  if (n < 2) return overlaps;
  std::vector<std::string> lowered;
  lowered.reserve(n);
  for (std::string_view path : paths) lowered.push_back(unicode::to_lower(path));

  // Positions in byte order of the lower-cased paths, equal ones by their place in the
  // list. Every path that begins with P + "/" then lies in one run of positions: from P +
  // "/" up to P + "0", "0" being the byte after "/".
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int compared = lowered[a].compare(lowered[b]);
    return compared < 0 || (compared == 0 && a < b);
  });
  auto position_of = [&](const std::string& bound) {
    return static_cast<std::size_t>(
        std::lower_bound(order.begin(), order.end(), bound,
                         [&](std::size_t at, const std::string& value) { return lowered[at] < value; }) -
        order.begin());
  };
  struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Run> below(n);  // per path: the positions of the paths inside it
  for (std::size_t i = 0; i < n; ++i) {
    below[i] = Run{position_of(lowered[i] + '/'), position_of(lowered[i] + '0')};
  }

  // An equal path: all of a run of equal paths but the first in the list.
  for (std::size_t at = 1; at < n; ++at) {
    if (lowered[order[at]] == lowered[order[at - 1]]) overlaps[order[at]] = true;
  }

  // A path inside this one, earlier in the list: the least list place among the positions
  // of its run, from a table of minima over runs of 2^k positions.
  std::vector<std::vector<std::size_t>> least{order};
  for (std::size_t width = 2; width <= n; width *= 2) {
    const std::vector<std::size_t>& half = least.back();
    std::vector<std::size_t> next(n - width + 1);
    for (std::size_t at = 0; at + width <= n; ++at) next[at] = std::min(half[at], half[at + width / 2]);
    least.push_back(std::move(next));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Run run = below[i];
    if (run.begin == run.end) continue;
    const std::size_t level = static_cast<std::size_t>(std::bit_width(run.end - run.begin)) - 1;
    const std::size_t first = std::min(least[level][run.begin], least[level][run.end - (std::size_t{1} << level)]);
    if (first < i) overlaps[i] = true;
  }

  // A path this one is inside, earlier in the list: walking the positions in order, the
  // runs that cover a position are those of the paths it is inside; the least list place
  // among them, kept in a heap whose runs that have ended are let go when they come up.
  std::vector<std::size_t> by_start(n);
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::sort(by_start.begin(), by_start.end(),
            [&](std::size_t a, std::size_t b) { return below[a].begin < below[b].begin; });
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> covering;
  std::size_t next_start = 0;
  for (std::size_t at = 0; at < n; ++at) {
    for (; next_start < n && below[by_start[next_start]].begin <= at; ++next_start) {
      if (below[by_start[next_start]].end > at) covering.push(by_start[next_start]);
    }
    while (!covering.empty() && below[covering.top()].end <= at) covering.pop();
    if (!covering.empty() && covering.top() < order[at]) overlaps[order[at]] = true;
  }
  return overlaps;
}

bool path_is_within(std::string_view inner, std::string_view outer) {
  std::string li = unicode::to_lower(inner);
  std::string lo = unicode::to_lower(outer);
  return li == lo || extends_with_slash(li, lo);
}

}  // namespace vantrel::core::engine
