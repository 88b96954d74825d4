#include "support/live_heap.hpp"

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_LIVE_HEAP_FROM_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_LIVE_HEAP_FROM_SANITIZER 1
#endif

#if defined(VANTREL_LIVE_HEAP_FROM_SANITIZER)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vantrel::test {

std::size_t live_heap_bytes() {
#if defined(VANTREL_LIVE_HEAP_FROM_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace vantrel::test
