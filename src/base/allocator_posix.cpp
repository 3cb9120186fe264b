#include "base/allocator.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tw {

void returnLargeBlocksToSystem() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it after each large
  // block freed, which is what moves those blocks into the arenas.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void returnFreeMemoryToSystem() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tw
