#include <filesystem>
#include <system_error>

#include "support/process_counts.hpp"

namespace tw::testing {

namespace {

long entries(const char* dir) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

}  // namespace

ProcessCounts processCounts() { return {entries("/proc/self/fd"), entries("/proc/self/task")}; }

}  // namespace tw::testing
