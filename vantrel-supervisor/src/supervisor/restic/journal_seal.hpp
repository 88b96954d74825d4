// The seal on a restore's journal. The journal decides what a repair deletes, and the
// identities it records can be read off the disk by whoever writes it, so its content
// proves nothing by itself; the seal does. It is an HMAC-SHA256, under this user's own
// key (records/key.hpp), of the journal's record bound to the server folder it was written
// for: a journal planted in the folder, edited, copied from another server folder, or
// sealed on another computer or by another user does not carry it.
//
// The journal's text is its record (one line of JSON) followed by the line
// "seal hmac-sha256 " and 64 lowercase hexadecimal digits.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel::supervisor::restic {

// The journal's whole text for `record` (a text that ends in a newline), sealed for
// `server_dir` (which exists); this user's key is made when there is none yet. Error:
// why it cannot be sealed, naming the key file where that is the reason.
[[nodiscard]] std::expected<std::string, std::string> seal_journal(const std::filesystem::path& server_dir,
                                                                   std::string_view record);

// The record inside a journal's `text` when the text carries this user's seal for
// `server_dir`. Error: why the journal is not taken at its word, as a clause that follows
// "it" (the journal). No key is made here: with none, nothing carries its seal.
[[nodiscard]] std::expected<std::string_view, std::string> unsealed_journal(const std::filesystem::path& server_dir,
                                                                            std::string_view text);

}  // namespace vantrel::supervisor::restic
