// Finding a key that an object of a JSON text gives twice. The plain reading keeps the
// last of them, so a reader that must not guess which one its peer meant looks here
// first and refuses the whole text.
#pragma once

#include <string>
#include <string_view>

#include "core/json/node.hpp"

namespace vantrel::core::json {

// The first member, in text order, whose key an earlier member of the same object
// already gave, searching every object the node holds at any depth (keys compare after
// their escapes are read, so "a" and "\u0061" are the same key); null when every object
// names each of its keys once. Points into `node`.
[[nodiscard]] const Node::Member* repeated_member(const Node& node);

// "The {what} names the field \"{key}\" more than once.", the key cut to its first 64
// characters (followed by "…") so that a huge key is not sent back whole.
[[nodiscard]] std::string repeated_key_message(std::string_view what, std::string_view key);

}  // namespace vantrel::core::json
