// The bytes this process has allocated and not yet freed, as its allocator counts them: the
// sanitizer's allocator in a sanitized build, the C library's otherwise. Unlike the resident
// size, it does not depend on what the allocator keeps for later or gives back to the system,
// so it shows what a piece of work holds under either allocator.
#pragma once

#include <cstddef>

namespace vantrel::test {

[[nodiscard]] std::size_t live_heap_bytes();

}  // namespace vantrel::test
