#include "core/json/repeated_key.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::core::json {
namespace {

// Objects up to this size are searched pair by pair; larger ones through an ordered set,
// so that one line of many members costs n log n, never n squared.
constexpr std::size_t kPairwiseMembers = 16;
constexpr std::size_t kShownKeyCharacters = 64;

// Whether member `index` repeats a key of an earlier member of `members`; `seen` holds
// the earlier keys once the object is too large to search pair by pair.
bool repeats_earlier(const std::vector<Node::Member>& members, std::size_t index, std::set<std::string_view>& seen) {
  const std::string& key = members[index].first;
  if (members.size() <= kPairwiseMembers) {
    return std::any_of(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(index),
                       [&](const Node::Member& earlier) { return earlier.first == key; });
  }
  return !seen.insert(key).second;
}

// Depth first in text order: a member's own value is searched before the members after
// it, so the repeat found is the one that comes first in the text. The recursion is as
// deep as the nesting, which the text's reader bounds.
const Node::Member* first_repeat(const Node& node) {
  if (node.kind == Node::Kind::array) {
    for (const Node& item : node.items) {
      if (const Node::Member* found = first_repeat(item)) return found;
    }
    return nullptr;
  }
  if (node.kind != Node::Kind::object) return nullptr;
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    if (repeats_earlier(node.members, i, seen)) return &node.members[i];
    if (const Node::Member* found = first_repeat(node.members[i].second)) return found;
  }
  return nullptr;
}

}  // namespace

const Node::Member* repeated_member(const Node& node) { return first_repeat(node); }

std::string repeated_key_message(std::string_view what, std::string_view key) {
  std::string shown = unicode::take_chars(key, kShownKeyCharacters);
  if (shown.size() < key.size()) shown += "…";
  return fmt::format("The {} names the field \"{}\" more than once.", what, shown);
}

}  // namespace vantrel::core::json
