// The text that names a server in messages to the user.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::supervisor {

// With "://": the text after the first "://" up to the next '/', a further "://" or the
// end, with a port kept and any "user:password@" part dropped. Without: the whole
// address, less any "user:password@" before its first '/'.
[[nodiscard]] std::string url_host_for_message(std::string_view address);

// The host text followed by the address's path, without its query or fragment: the
// document an address names, for messages about that document.
[[nodiscard]] std::string url_document_for_message(std::string_view address);

}  // namespace vantrel::supervisor
