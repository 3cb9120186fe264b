#include "base/allocator.hpp"

namespace tw {

// The Windows heap already gives blocks this large their own virtual memory
// and releases it when they are freed.
void returnLargeBlocksToSystem() {}

// The Windows heap decommits free pages past its own threshold by itself.
void returnFreeMemoryToSystem() {}

}  // namespace tw
