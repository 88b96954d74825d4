#include "supervisor/machine/free_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantrel::supervisor {

void give_free_memory_back() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace vantrel::supervisor
