#include <windows.h>

#include "agent/lending/keep_awake.hpp"

namespace tw {

namespace {

// ES_SYSTEM_REQUIRED holds off sleep by idleness only; a sleep the user
// asks for still happens. ES_CONTINUOUS keeps the state until this thread
// changes it, which is why one thread must both set and clear it.
class ExecutionStateBackend final : public AwakeBackend {
 public:
  Error set() override {
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
      return Error("SetThreadExecutionState refused the system-required state");
    }
    return {};
  }
  void clear() override { SetThreadExecutionState(ES_CONTINUOUS); }
};

}  // namespace

std::unique_ptr<AwakeBackend> systemAwakeBackend(std::string /*busAddress*/) {
  return std::make_unique<ExecutionStateBackend>();
}

}  // namespace tw
