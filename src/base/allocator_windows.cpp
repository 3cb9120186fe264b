#include "base/allocator.hpp"

namespace tw {

// The Windows heap already gives blocks this large their own virtual memory
// and releases it when they are freed.
void returnLargeBlocksToSystem() {}

}  // namespace tw
