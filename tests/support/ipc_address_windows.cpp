#include <windows.h>

#include <atomic>

#include "support/ipc_address.hpp"

namespace tw::testing {

std::string testControlAddress(const std::string&) {
  static std::atomic<int> counter{0};
  return R"(\\.\pipe\tw-test-)" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(++counter);
}

}  // namespace tw::testing
