#include <gtest/gtest.h>
#include <windows.h>

#include "agent/lending/keep_awake.hpp"

namespace tw {
namespace {

// The state this thread asks for, read by setting ES_CONTINUOUS (which
// asks for nothing) and put back.
EXECUTION_STATE currentState() {
  EXECUTION_STATE previous = SetThreadExecutionState(ES_CONTINUOUS);
  if (previous & ES_CONTINUOUS) SetThreadExecutionState(previous);
  return previous;
}

TEST(KeepAwakeWindows, TheSystemsCallSetsAndClearsThisThreadsRequest) {
  auto backend = systemAwakeBackend();
  ASSERT_FALSE(backend->set());
  EXPECT_EQ(currentState() & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED),
            ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  backend->clear();
  const EXECUTION_STATE after = currentState();
  EXPECT_EQ(after & ES_SYSTEM_REQUIRED, 0u) << std::hex << after;
}

}  // namespace
}  // namespace tw
