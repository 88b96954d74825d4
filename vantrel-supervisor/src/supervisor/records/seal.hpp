// The seal on a record of the program's own: an HMAC-SHA256, under this user's key
// (key.hpp beside it), of what the record is for, the place it is bound to (a folder, say)
// and the record itself, so that a record the program did not write there (planted,
// edited, or copied from another place, computer or user) never passes for one it did.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "supervisor/records/key.hpp"

namespace vantrel::supervisor {

// The seal as 64 lowercase hexadecimal digits; nothing when it cannot be computed.
[[nodiscard]] std::optional<std::string> record_seal(const RecordKey& key, std::string_view purpose,
                                                     std::string_view place, std::string_view record);

// Whether `seal` is that seal (compared in constant time).
[[nodiscard]] bool record_seal_matches(const RecordKey& key, std::string_view purpose, std::string_view place,
                                       std::string_view record, std::string_view seal);

}  // namespace vantrel::supervisor
