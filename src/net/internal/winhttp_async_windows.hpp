#pragma once

// Private to the Windows HTTP client: one request handle driven in
// WinHTTP's asynchronous mode, so a blocked exchange can be abandoned at
// once on every Windows (and under Wine, whose synchronous calls do not
// return when their handle is closed).

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tw::net::winhttp {

// The outcome of one asynchronous call.
struct Completion {
  DWORD error = ERROR_SUCCESS;
  DWORD bytes = 0;
};

// One request handle in asynchronous mode: what WinHTTP reports
// about it, and the buffers it reads and writes. The handle holds a
// reference until WinHTTP says it is closed, because WinHTTP may still
// complete (under Wine, still be running) a call after the handle was
// closed: that late completion must find live memory.
//
// Calls and closing never race. WinHTTP hands out a closed handle's value
// again at once, so the handle is closed only once no call is inside
// WinHTTP; a close requested meanwhile is carried out by the last call to
// leave. Waiters are woken at once either way.
class AsyncState : public std::enable_shared_from_this<AsyncState> {
 public:
  AsyncState() = default;
  AsyncState(const AsyncState&) = delete;
  AsyncState& operator=(const AsyncState&) = delete;

  // Takes a freshly opened request handle and routes its callbacks here.
  Error adoptRequest(HINTERNET h);
  // The value WinHTTP hands back with every callback of the handle.
  DWORD_PTR contextValue() { return reinterpret_cast<DWORD_PTR>(this); }

  // Starts an asynchronous call: fn(handle) returns a Win32 error code (0
  // when the call was started); its outcome is then awaited with wait().
  // A closed handle completes it with ERROR_WINHTTP_OPERATION_CANCELLED.
  template <class Fn>
  DWORD start(Fn&& fn) {
    arm();
    HINTERNET h = enter();
    DWORD err = ERROR_WINHTTP_OPERATION_CANCELLED;
    if (h) {
      err = fn(h);
      leave();
    }
    return started(err);
  }
  // The same, issued from the thread pool, for calls that may block before
  // they return (Wine runs WinHttpReadData inline when data is buffered, and
  // then waits for the next chunk).
  void startInBackground(std::function<DWORD(HINTERNET)> fn);
  // Runs fn(handle) for a call that completes at once; fn gets null once the
  // handle is closed.
  template <class Fn>
  auto with(Fn&& fn) -> decltype(fn(HINTERNET{})) {
    HINTERNET h = enter();
    struct Leave {
      AsyncState* self;
      bool entered;
      ~Leave() {
        if (entered) self->leave();
      }
    } leave{this, h != nullptr};
    return fn(h);
  }

  // The completion of the call, or nullopt when the handle was closed first.
  std::optional<Completion> wait();

  // Closes the handle (now, or when the last call leaves WinHTTP) and wakes
  // every waiter, now and later. Safe from any thread.
  void close();
  bool closed() const;

  // The certificate problems WinHTTP reported (WINHTTP_CALLBACK_STATUS_FLAG_*).
  DWORD secureFailure() const;

  // Buffers handed to WinHTTP, touched only by the exchange's caller, and
  // never while a call on them may be pending.
  std::string recvBuffer;
  std::string sendBuffer;

  // From WinHTTP's status callback.
  void onStatus(DWORD status, void* info, DWORD length);

 private:
  // The handle for a call about to be made, or null when it is closed.
  HINTERNET enter();
  void leave();
  void arm();
  // The outcome of starting a call: a call that failed at once completes
  // with its error.
  DWORD started(DWORD err);
  void complete(const Completion& c);
  void releaseHandleHold();
  void closeInBackground(HINTERNET h);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  HINTERNET h_ = nullptr;
  int inFlight_ = 0;  // calls inside WinHTTP right now
  bool closing_ = false;
  bool done_ = true;
  Completion result_;
  DWORD secureFailure_ = 0;
  std::shared_ptr<AsyncState> handleHold_;
};

// Owns an AsyncState on behalf of one user: closing it on destruction.
class AsyncHandle {
 public:
  AsyncHandle() : state_(std::make_shared<AsyncState>()) {}
  ~AsyncHandle() { state_->close(); }
  AsyncHandle(const AsyncHandle&) = delete;
  AsyncHandle& operator=(const AsyncHandle&) = delete;

  AsyncState* operator->() const { return state_.get(); }
  AsyncState& operator*() const { return *state_; }

 private:
  std::shared_ptr<AsyncState> state_;
};

// The status callback of every session: it hands each request's reports to
// the AsyncState behind the request's context value.
void CALLBACK statusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                             DWORD length);

}  // namespace tw::net::winhttp
