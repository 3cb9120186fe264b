#pragma once

// Private to the Windows HTTP client: its footing on WinHTTP. Every handle
// is used in asynchronous mode, so a blocked exchange can be abandoned at
// once on every Windows (and under Wine, whose synchronous calls do not
// return when their handle is closed).

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"

namespace tw::net::winhttp {

struct HandleCloser {
  void operator()(HINTERNET h) const noexcept { WinHttpCloseHandle(h); }
};
// A session or connection handle; these start no I/O of their own.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
using SharedHandle = std::shared_ptr<void>;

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

// The proxies named by HTTP_PROXY and HTTPS_PROXY (any letter case: the
// Windows environment ignores it) and the exceptions of NO_PROXY. The choice
// is made here rather than by WinHTTP's per-scheme proxy lists, which Wine
// does not understand.
struct ProxyConfig {
  std::string http;                 // "host:port" for http URLs; empty: none
  std::string https;                // the same for https URLs
  std::vector<std::string> direct;  // hosts and domains reached without a proxy
  bool all = false;                 // NO_PROXY=*: nothing goes through a proxy

  // The proxy for a request to url, or empty for a direct connection.
  std::string proxyFor(const Url& url) const;
};

Result<ProxyConfig> proxyFromEnvironment();

// An asynchronous WinHTTP session that reports to AsyncState, connecting
// through proxy ("host:port") or directly when it is empty. TLS versions
// below minTls are not offered.
Result<SharedHandle> openSession(std::string_view proxy, TlsVersion minTls);

// True when the anchors are our own PEM certificates rather than the system's.
bool hasCustomAnchors(const RootStore* roots);

// Prepares a request handle: time limits (none when zero: the caller's
// context governs), no cookies and no automatic logon, the redirect limit,
// and, with custom anchors, the unknown-CA check left to checkServer.
Error configureRequest(HINTERNET request, std::chrono::milliseconds timeout, int maxRedirects,
                       const RootStore* roots);

// Checks the TLS connection of request once it is up, before anything but
// the request line and headers went out: the negotiated version against
// minTls and, with custom anchors, the server's chain against them and its
// name against host.
Error checkServer(HINTERNET request, std::string_view host, TlsVersion minTls,
                  const RootStore* roots);

// A failed call as an error; certificate problems are spelled out.
Error callError(DWORD code, DWORD secureFailureFlags);

}  // namespace tw::net::winhttp
