#include "net/internal/winhttp_async_windows.hpp"

#include <utility>

#include "base/syserror_windows.hpp"

namespace tw::net::winhttp {

void CALLBACK statusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                             DWORD length) {
  // Session and connection handles carry no context: nothing waits on them.
  if (auto* state = reinterpret_cast<AsyncState*>(context)) state->onStatus(status, info, length);
}

Error AsyncState::adoptRequest(HINTERNET h) {
  DWORD_PTR context = contextValue();
  if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    Error err = lastWin32Error();
    WinHttpCloseHandle(h);
    return err;
  }
  bool closeAtOnce;
  {
    std::lock_guard lock(mu_);
    handleHold_ = shared_from_this();
    closeAtOnce = closing_;
    if (!closeAtOnce) h_ = h;
  }
  if (closeAtOnce) closeInBackground(h);
  return {};
}

HINTERNET AsyncState::enter() {
  std::lock_guard lock(mu_);
  if (closing_ || !h_) return nullptr;
  ++inFlight_;
  return h_;
}

void AsyncState::leave() {
  HINTERNET h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0 && closing_) h = std::exchange(h_, nullptr);
  }
  if (h) closeInBackground(h);
}

void AsyncState::arm() {
  std::lock_guard lock(mu_);
  done_ = false;
  result_ = {};
}

DWORD AsyncState::started(DWORD err) {
  if (err == ERROR_IO_PENDING) return ERROR_SUCCESS;
  if (err != ERROR_SUCCESS) complete({err});
  return err;
}

namespace {

struct BackgroundCall {
  std::shared_ptr<AsyncState> state;
  std::function<DWORD(HINTERNET)> fn;
};

void CALLBACK runBackgroundCall(PTP_CALLBACK_INSTANCE, PVOID context) {
  std::unique_ptr<BackgroundCall> call(static_cast<BackgroundCall*>(context));
  call->state->start(call->fn);
}

void CALLBACK runBackgroundClose(PTP_CALLBACK_INSTANCE, PVOID handle) {
  WinHttpCloseHandle(static_cast<HINTERNET>(handle));
}

}  // namespace

void AsyncState::startInBackground(std::function<DWORD(HINTERNET)> fn) {
  arm();
  auto call = std::make_unique<BackgroundCall>(BackgroundCall{shared_from_this(), std::move(fn)});
  if (TrySubmitThreadpoolCallback(runBackgroundCall, call.get(), nullptr)) {
    call.release();
  } else {
    complete({GetLastError()});
  }
}

void AsyncState::closeInBackground(HINTERNET h) {
  // Closing a handle whose call is pending cancels the call on Windows, but
  // Wine's WinHttpCloseHandle waits for it to end, which for a read means
  // until the server sends again: whoever closes (the context's canceller,
  // a destructor) must not wait for that. The state stays alive until
  // WinHTTP reports the handle closed (handleHold_).
  if (!TrySubmitThreadpoolCallback(runBackgroundClose, h, nullptr)) WinHttpCloseHandle(h);
}

std::optional<Completion> AsyncState::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || closing_; });
  // Closing wins even over a completion that raced it: the handle is gone.
  if (closing_) return std::nullopt;
  return result_;
}

void AsyncState::close() {
  HINTERNET h = nullptr;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (inFlight_ == 0) h = std::exchange(h_, nullptr);
  }
  cv_.notify_all();
  if (h) closeInBackground(h);
}

bool AsyncState::closed() const {
  std::lock_guard lock(mu_);
  return closing_;
}

DWORD AsyncState::secureFailure() const {
  std::lock_guard lock(mu_);
  return secureFailure_;
}

void AsyncState::complete(const Completion& c) {
  {
    std::lock_guard lock(mu_);
    result_ = c;
    done_ = true;
  }
  cv_.notify_all();
}

void AsyncState::releaseHandleHold() {
  std::shared_ptr<AsyncState> last;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    last = std::move(handleHold_);
  }
  cv_.notify_all();
  // `last` may be the final reference: nothing touches this object after it.
}

void AsyncState::onStatus(DWORD status, void* info, DWORD length) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      complete({});
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      complete({ERROR_SUCCESS, *static_cast<const DWORD*>(info)});
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      complete({ERROR_SUCCESS, length});
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* r = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      complete({r->dwError == ERROR_SUCCESS ? DWORD(ERROR_WINHTTP_INTERNAL_ERROR) : r->dwError});
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info) {
        std::lock_guard lock(mu_);
        secureFailure_ |= *static_cast<const DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      releaseHandleHold();
      break;
    default:
      break;
  }
}

}  // namespace tw::net::winhttp
