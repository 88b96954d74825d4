// The text that names a server in messages to the user.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::supervisor {

// With "://": the text after the first "://" up to the next '/', a further "://" or the
// end, with a port kept and any "user:password@" part dropped. Without: the whole
// address, less any "user:password@" before its first '/'.
[[nodiscard]] std::string url_host_for_message(std::string_view address);

}  // namespace vantrel::supervisor
