#include <windows.h>

#include <mutex>

#include "base/signals.hpp"

namespace tw {

namespace {
std::mutex gMu;
CancelFunc gCancel;

// Set while no watch is running. One process-wide event: a console handler
// thread may still wait on it after the watch that it belonged to ended.
HANDLE stoppedEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  return event;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  {
    std::lock_guard lock(gMu);
    if (!gCancel) return FALSE;
    gCancel();
  }
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process as soon as this handler returns: give the
      // agent the time to shut down cleanly (the system allows a few
      // seconds before it forces the end anyway).
      WaitForSingleObject(stoppedEvent(), 4500);
      return TRUE;
    default:
      return TRUE;
  }
}
}  // namespace

struct InterruptWatch::Impl {};

InterruptWatch::InterruptWatch(const Context& parent) {
  auto [ctx, cancel] = withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  ResetEvent(stoppedEvent());
  {
    std::lock_guard lock(gMu);
    gCancel = cancel_;
  }
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(gMu);
    gCancel = CancelFunc();
  }
  cancel_();
  SetEvent(stoppedEvent());
}

}  // namespace tw
