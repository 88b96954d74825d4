// Handing the memory the allocator holds free back to the system. The C library's allocator
// keeps what a program frees for its next allocations and, on its own, gives back only what
// lies at the top of each of its heaps; after a burst of work the program has come through
// (a flood of connections) it would keep the burst's peak for good.
#pragma once

namespace vantrel::supervisor {

// Gives back every whole page the allocator holds free. Takes the allocator's locks for as
// long as that takes (milliseconds on a heap of some hundred megabytes), so it suits the end
// of a burst, not every freed block. Nothing under another allocator (a sanitizer's).
void give_free_memory_back();

}  // namespace vantrel::supervisor
