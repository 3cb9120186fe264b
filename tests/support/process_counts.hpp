#pragma once

namespace tw::testing {

// What a process holds that a leak would make grow: open handles (file
// descriptors on POSIX) and threads.
struct ProcessCounts {
  long handles = -1;
  long threads = -1;
};

// This process's counts now; -1 where the system cannot tell.
ProcessCounts processCounts();

}  // namespace tw::testing
