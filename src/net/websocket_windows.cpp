#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/syserror_windows.hpp"
#include "base/text.hpp"
#include "base/utf_windows.hpp"
#include "net/rootstore_windows.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "net/winhttp_windows.hpp"

namespace tw::net {

namespace {

using namespace winhttp;

constexpr std::size_t kDefaultReadLimit = 16 * 1024 * 1024;
// What one message may hold at most whatever the limit says: a receive
// takes a DWORD length, and "no limit" must not overflow the arithmetic.
constexpr std::size_t kLargestMessage = std::size_t{1} << 30;
// Most messages fit in one piece; longer ones grow the buffer piece by piece.
constexpr std::size_t kReceivePiece = 64 * 1024;
// How long closeWith waits for the peer to answer its close frame.
constexpr auto kCloseHandshakeWait = std::chrono::seconds(1);
constexpr int kCloseNoStatus = 1005;
constexpr int kCloseNormal = 1000;
constexpr std::size_t kMaxCloseReason = 123;

bool isFragment(WINHTTP_WEB_SOCKET_BUFFER_TYPE t) {
  return t == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE ||
         t == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE;
}

bool isBinary(WINHTTP_WEB_SOCKET_BUFFER_TYPE t) {
  return t == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE ||
         t == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
}

class WinWebSocket final : public WebSocket {
 public:
  WinWebSocket(SharedHandle session, UniqueHandle connect)
      : session_(std::move(session)), connect_(std::move(connect)) {}

  ~WinWebSocket() override { closeNow(); }

  AsyncState& handle() { return *socket_; }

  void setReadLimit(std::size_t limit) override { readLimit_.store(limit); }
  Result<WsMessage> read(const Context& ctx) override;
  Error writeText(const Context& ctx, std::string_view data) override;
  void closeNow() override { shutDown(Error("connection closed")); }
  void closeWith(int status, std::string_view reason) override {
    closeWithReason(status, reason, Error("connection closed"));
  }

 private:
  // Records why the connection ends; the first reason is what pending and
  // later reads and writes report.
  void setReason(const Error& reason);
  bool ending() const;
  // Closes the handle at once, which fails any pending read and write.
  void shutDown(const Error& reason);
  // The closing handshake: our close frame, then the peer's (whatever else
  // it still sends is read and dropped, so the TCP connection ends with a
  // FIN rather than a reset that would destroy our close frame), briefly.
  void closeWithReason(int status, std::string_view text, const Error& reason);
  // Why a read or write (op) cannot go on: its own context's end, or why
  // the connection ended.
  Error unusable(const Context& ctx, std::string_view op) const;
  // The completion of a call just started on op. The context is watched
  // only when the call did not complete at once: a watch costs a
  // registration, which under Wine means a kernel object per call.
  std::optional<Completion> await(const Context& ctx, Op op, const char* what);
  Error peerClosed();

  SharedHandle session_;
  UniqueHandle connect_;
  AsyncHandle socket_{true};
  std::atomic<std::size_t> readLimit_{kDefaultReadLimit};
  // One read and one write at a time; each owns its buffer in the state.
  std::mutex readMu_;
  std::mutex writeMu_;
  std::mutex closeMu_;
  mutable std::mutex reasonMu_;
  Error reason_;
};

void WinWebSocket::setReason(const Error& reason) {
  std::lock_guard lock(reasonMu_);
  if (!reason_) reason_ = reason;
}

bool WinWebSocket::ending() const {
  std::lock_guard lock(reasonMu_);
  return static_cast<bool>(reason_);
}

void WinWebSocket::shutDown(const Error& reason) {
  setReason(reason);
  socket_->close();
}

Error WinWebSocket::unusable(const Context& ctx, std::string_view op) const {
  if (ctx.done()) return wrap(op, ctx.err());
  std::lock_guard lock(reasonMu_);
  return wrap(op, reason_ ? reason_ : Error("connection closed"));
}

// What ends the connection when a read's or write's context ends.
Error contextEnded(const Context& ctx, std::string_view what) {
  if (isDeadlineExceeded(ctx.err()))
    return Error("a " + std::string(what) + " did not finish in time");
  return Error(std::string(what) + " canceled");
}

void WinWebSocket::closeWithReason(int status, std::string_view text, const Error& reason) {
  std::lock_guard serial(closeMu_);
  if (socket_->closed()) return;
  setReason(reason);
  AsyncState& state = *socket_;
  state.closeBuffer.assign(text.substr(0, kMaxCloseReason));
  DWORD err = socket_->start(Op::close, [&](HINTERNET h) {
    return WinHttpWebSocketClose(h, static_cast<USHORT>(status), state.closeBuffer.data(),
                                 static_cast<DWORD>(state.closeBuffer.size()));
  });
  if (err == ERROR_SUCCESS) state.waitUntil(Op::close, Clock::now() + kCloseHandshakeWait);
  shutDown(reason);
}

std::optional<Completion> WinWebSocket::await(const Context& ctx, Op op, const char* what) {
  if (auto done = socket_->completed(op)) return done;
  auto registration = onDone(ctx, [this, ctx, what] { shutDown(contextEnded(ctx, what)); });
  return socket_->wait(op);
}

Error WinWebSocket::peerClosed() {
  USHORT status = 0;
  char reason[kMaxCloseReason + 1] = {};
  DWORD length = 0;
  DWORD err = socket_->with([&](HINTERNET h) -> DWORD {
    if (!h) return ERROR_INVALID_HANDLE;
    return WinHttpWebSocketQueryCloseStatus(h, &status, reason, sizeof reason, &length);
  });
  if (err != ERROR_SUCCESS || status == kCloseNoStatus) {
    return Error("closed by the peer without a status");
  }
  std::string text = "closed by the peer with status " + std::to_string(status);
  if (length > 0)
    text += " " + quote(std::string_view(reason, std::min<DWORD>(length, sizeof reason)));
  return Error(std::move(text), ErrorDomain::wsClose, status);
}

Result<WsMessage> WinWebSocket::read(const Context& ctx) {
  std::lock_guard serial(readMu_);
  if (ctx.done() || ending() || socket_->closed()) {
    return Unexpected(unusable(ctx, "websocket read"));
  }
  auto failed = [&] { return unusable(ctx, "websocket read"); };

  AsyncState& state = *socket_;
  std::string& buf = state.recvBuffer;
  const std::size_t limit = std::min(readLimit_.load(), kLargestMessage);
  std::size_t length = 0;
  bool binary = false;
  for (;;) {
    // Ask for one byte beyond the limit, so an oversized message shows
    // without buffering more of it.
    std::size_t room = std::min(kReceivePiece, limit - length + 1);
    if (buf.size() < length + room) {
      buf.resize(std::min(std::max(length + room, 2 * buf.size()), limit + 1));
    }
    DWORD err = socket_->start(Op::main, [&](HINTERNET h) {
      return WinHttpWebSocketReceive(h, buf.data() + length, static_cast<DWORD>(room),
                                     &state.recvBytes, &state.recvType);
    });
    std::optional<Completion> done;
    if (err == ERROR_SUCCESS) {
      done = await(ctx, Op::main, "read");
      if (!done) return Unexpected(failed());
      err = done->error;
    }
    if (err != ERROR_SUCCESS) {
      // A close under way cancels the receive; its reason is the answer.
      if (ending()) return Unexpected(failed());
      Error cause = callError(err, 0);
      shutDown(cause);
      return Unexpected(wrap("websocket read", cause));
    }
    if (done->bufferType == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      Error cause = peerClosed();
      auto status = closeStatus(cause);
      // Answer the peer's close as the protocol asks, then let go.
      closeWithReason(status ? static_cast<int>(*status) : kCloseNormal, "", cause);
      return Unexpected(wrap("websocket read", cause));
    }
    binary = isBinary(done->bufferType);
    length += done->bytes;
    if (length > limit) {
      Error cause("message larger than " + std::to_string(limit) + " bytes");
      closeWithReason(kCloseMessageTooBig, "message too big", cause);
      return Unexpected(wrap("websocket read", cause));
    }
    if (!isFragment(done->bufferType)) break;
  }
  return WsMessage{binary, std::string(buf.data(), length)};
}

Error WinWebSocket::writeText(const Context& ctx, std::string_view data) {
  std::lock_guard serial(writeMu_);
  // A write that was abandoned may still be running inside WinHTTP on the
  // send buffer; that only happens once the handle is closed, so a closed
  // handle is checked before the buffer is touched.
  if (ctx.done() || ending() || socket_->closed()) return unusable(ctx, "websocket write");
  AsyncState& state = *socket_;
  state.sendBuffer.assign(data);
  DWORD err = socket_->start(Op::send, [&](HINTERNET h) {
    return WinHttpWebSocketSend(h, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                state.sendBuffer.data(),
                                static_cast<DWORD>(state.sendBuffer.size()));
  });
  if (err == ERROR_SUCCESS) {
    auto done = await(ctx, Op::send, "write");
    if (!done) return unusable(ctx, "websocket write");
    err = done->error;
  }
  if (err != ERROR_SUCCESS) {
    if (ending()) return unusable(ctx, "websocket write");
    Error cause = callError(err, 0);
    shutDown(cause);
    return wrap("websocket write", cause);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<WebSocket>> dialWebSocket(const Context& ctx, std::string_view urlText,
                                                 const WebSocketDialOptions& options) {
  std::string label = "dial " + quote(urlText);
  auto fail = [&](const Error& cause) {
    return Unexpected(wrap(label, ctx.done() ? ctx.err() : cause));
  };
  auto url = parseUrl(urlText);
  if (!url) return fail(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") {
    return fail(Error("unsupported scheme " + quote(url->scheme)));
  }
  if (ctx.done()) return fail(ctx.err());

  auto session = openSession("", options.minTls);
  if (!session) return fail(session.error());
  std::wstring host = toWide(url->host);
  UniqueHandle connect(WinHttpConnect(session->get(), host.c_str(), url->port, 0));
  if (!connect) return fail(lastWin32Error());
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (url->secure()) flags |= WINHTTP_FLAG_SECURE;
  HINTERNET raw = WinHttpOpenRequest(connect.get(), L"GET", toWide(url->target).c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!raw) return fail(lastWin32Error());

  AsyncHandle request(false);
  if (Error err = request->adoptRequest(raw)) return fail(err);
  const RootStore* roots = options.roots.get();
  Error setup = request->with([&](HINTERNET h) -> Error {
    // The caller's context bounds the handshake; the connection then lives
    // without WinHTTP time limits (the heartbeat is the caller's).
    if (Error err = configureRequest(h, std::chrono::milliseconds(0), 0, roots)) return err;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      return wrap("requesting the WebSocket upgrade", lastWin32Error());
    }
    return {};
  });
  if (setup) return fail(setup);
  auto registration = onDone(ctx, [state = &*request] { state->close(); });

  AsyncState& state = *request;
  auto call = [&](auto&& fn) -> Error {
    DWORD err = state.start(
        Op::main, [&](HINTERNET h) -> DWORD { return fn(h) ? ERROR_SUCCESS : GetLastError(); });
    if (err == ERROR_SUCCESS) {
      auto done = state.wait(Op::main);
      if (!done) return Error("handshake abandoned");
      err = done->error;
    }
    return err == ERROR_SUCCESS ? Error() : callError(err, state.secureFailure());
  };
  auto context = state.contextValue();
  if (Error err = call([&](HINTERNET h) {
        return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                  0, context);
      })) {
    return fail(err);
  }
  if (url->secure()) {
    Error err = request->with([&](HINTERNET h) {
      return h ? checkServer(h, url->host, options.minTls, roots) : Error("handshake abandoned");
    });
    if (err) return fail(err);
  }
  if (Error err = call([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); })) {
    return fail(err);
  }

  auto ws = std::make_unique<WinWebSocket>(std::move(*session), std::move(connect));
  Error upgrade = request->with([&](HINTERNET h) -> Error {
    if (!h) return Error("handshake abandoned");
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return wrap("reading the handshake status", lastWin32Error());
    }
    if (status != 101) {
      return Error("bad handshake: status " + std::to_string(status));
    }
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(h, ws->handle().contextValue());
    if (!socket) return wrap("completing the WebSocket upgrade", lastWin32Error());
    ws->handle().adoptCreated(socket);
    return {};
  });
  registration.reset();
  request->close();
  if (upgrade) return fail(upgrade);
  if (ctx.done()) return fail(ctx.err());
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace tw::net
