// The program's own key for this user, kept in the user's state folder (files/state_folder.hpp):
// the secret with which it seals the records whose word decides what it deletes, so that a
// record it did not write itself (planted in a folder, edited, or copied from another
// computer or user) is never acted on.
//
// The key is made once, on the first need, as 64 hexadecimal digits and a newline in the
// owner-only file "record.key", and is never replaced. A key file that anyone but the user
// could have written (a link, a file of another owner, one that others may read or change,
// or one in a folder that others may change) is refused: it proves nothing, and making a
// new one in its place would hide what happened to it. The person puts its mode or owner
// right when it is the key that was made here, or removes it; the next need then makes a
// new key, and records sealed with the old one are no longer acted on.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

inline constexpr std::string_view record_key_name = "record.key";
inline constexpr std::size_t record_key_size = 32;
using RecordKey = std::array<unsigned char, record_key_size>;

struct RecordKeyError {
  enum class Kind {
    missing,    // no key has been made yet (only when asked not to make one)
    untrusted,  // something stands there that the user alone cannot be said to have written
    failed,     // the system refused a step, or there is no state folder
  };
  Kind kind = Kind::failed;
  // What is wrong, naming the file or folder.
  std::string text;
  // For a key or folder refused only for its mode or its owner: how the person makes it
  // trusted again, as a clause with the command that does it ("let only you read and
  // change it with chmod 600 …"). Empty otherwise: only removing it helps.
  std::string repair;
  // The key file's path (empty when there is no state folder).
  std::filesystem::path path;
};

// This user's key; with `make`, one is made when there is none (two processes making one
// at once agree on one of theirs). Never replaces a key file that stands.
[[nodiscard]] std::expected<RecordKey, RecordKeyError> record_key(bool make);

}  // namespace vantrel::supervisor
