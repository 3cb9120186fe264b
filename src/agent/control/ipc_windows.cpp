// The control pipe on Windows: a local named pipe in byte mode. Every wait
// is overlapped and also watches an event that the caller's context sets,
// so ending the context ends a pending accept, read or write at once.
#include "agent/control/internal/ipc_windows.hpp"

// sddl.h uses the types of windows.h.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "agent/control/ipc.hpp"
#include "agent/core/identity.hpp"
#include "agent/core/logging.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);

UniqueHandle manualEvent() { return UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// Waits for the overlapped operation on h to complete, or for stop. A
// stopped operation is cancelled and waited for, so ov and the buffer are
// free again when this returns.
Result<DWORD> finishOverlapped(HANDLE h, OVERLAPPED& ov, HANDLE stop) {
  const HANDLE waits[2] = {ov.hEvent, stop};
  DWORD which = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, INFINITE);
  bool stopped = which == WAIT_OBJECT_0 + 1;
  if (stopped) CancelIoEx(h, &ov);
  DWORD n = 0;
  if (GetOverlappedResult(h, &ov, &n, TRUE)) return n;  // done before the cancel took
  DWORD err = GetLastError();
  if (stopped || err == ERROR_OPERATION_ABORTED) return Unexpected(Error("operation canceled"));
  return Unexpected(win32Error(err));
}

class PipeConn final : public IpcConn {
 public:
  // With cancelOn, reads and writes fail once that context ends.
  PipeConn(UniqueHandle pipe, const Context* cancelOn)
      : pipe_(std::move(pipe)), io_(manualEvent()), stop_(manualEvent()) {
    if (cancelOn) watch_ = onDone(*cancelOn, [stop = stop_.get()] { SetEvent(stop); });
  }

  Result<std::size_t> read(std::span<char> buf) override {
    if (!io_ || !stop_) return Unexpected(Error("no event for overlapped I/O"));
    OVERLAPPED ov{};
    ov.hEvent = io_.get();
    DWORD size = static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD));
    if (!ReadFile(pipe_.get(), buf.data(), size, nullptr, &ov)) {
      DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return endOrError(err);
    }
    auto n = finishOverlapped(pipe_.get(), ov, stop_.get());
    if (!n) {
      auto code = codeOf(n.error(), ErrorDomain::win32);
      if (code) return endOrError(static_cast<DWORD>(*code));
      return Unexpected(n.error());
    }
    return static_cast<std::size_t>(*n);
  }

  Error write(std::string_view data) override {
    if (!io_ || !stop_) return Error("no event for overlapped I/O");
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = io_.get();
      DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), MAXDWORD));
      if (!WriteFile(pipe_.get(), data.data(), size, nullptr, &ov)) {
        DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) return win32Error(err);
      }
      auto n = finishOverlapped(pipe_.get(), ov, stop_.get());
      if (!n) return n.error();
      data.remove_prefix(*n);
    }
    return {};
  }

 private:
  // The other end closed: the end of the stream, not a failure.
  static Result<std::size_t> endOrError(DWORD err) {
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA) {
      return 0;
    }
    return Unexpected(win32Error(err));
  }

  UniqueHandle pipe_;
  UniqueHandle io_;
  UniqueHandle stop_;
  std::unique_ptr<ContextCallback> watch_;  // before the events go
};

class PipeListener final : public IpcListener {
 public:
  static Result<std::unique_ptr<PipeListener>> create(std::string_view name,
                                                      const std::string& sddl) {
    auto l = std::make_unique<PipeListener>();
    l->name_ = toWide(name);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
      return Unexpected(wrap("building the pipe's security descriptor", lastWin32Error()));
    }
    l->sd_.reset(sd);
    l->io_ = manualEvent();
    l->stop_ = manualEvent();
    if (!l->io_ || !l->stop_) return Unexpected(wrap("CreateEvent", lastWin32Error()));
    // The first instance is exclusive: a second agent cannot take the name.
    auto first = l->createInstance(true);
    if (!first) return Unexpected(pathError("create", name, first.error()));
    l->next_ = std::move(*first);
    return l;
  }

  Result<std::unique_ptr<IpcConn>> accept(const Context& connCtx) override {
    if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) {
      return Unexpected(Error("listener closed"));
    }
    if (!next_) {
      auto h = createInstance(false);
      if (!h) return Unexpected(wrap("CreateNamedPipe", h.error()));
      next_ = std::move(*h);
    }
    OVERLAPPED ov{};
    ov.hEvent = io_.get();
    if (!ConnectNamedPipe(next_.get(), &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_IO_PENDING) {
        if (auto done = finishOverlapped(next_.get(), ov, stop_.get()); !done) {
          // The instance may be in any state now; the next accept makes
          // a fresh one.
          next_.reset();
          return Unexpected(wrap("ConnectNamedPipe", done.error()));
        }
      } else if (err != ERROR_PIPE_CONNECTED && err != ERROR_NO_DATA) {
        // ERROR_PIPE_CONNECTED: the client came between creation and this
        // call. ERROR_NO_DATA: it came and left; serving it reads the end.
        next_.reset();
        return Unexpected(wrap("ConnectNamedPipe", win32Error(err)));
      }
    }
    UniqueHandle connected = std::move(next_);
    // The next instance is made before this one is handed over, so the
    // name never vanishes between clients (which a client would take for
    // "no agent"); a failure here is retried by the next accept.
    if (auto h = createInstance(false)) next_ = std::move(*h);
    return std::make_unique<PipeConn>(std::move(connected), &connCtx);
  }

  void close() override { SetEvent(stop_.get()); }

 private:
  Result<UniqueHandle> createInstance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd_.get(), FALSE};
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD pipeMode =
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h =
        CreateNamedPipeW(name_.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) return Unexpected(lastWin32Error());
    return UniqueHandle(h);
  }

  std::wstring name_;
  LocalPtr<void> sd_;
  UniqueHandle io_;
  UniqueHandle stop_;
  UniqueHandle next_;  // the instance waiting for the next client
};

}  // namespace

// Clients find the agent by this one name, whatever their environment says.
std::string controlAddressFor(const std::optional<std::string>&) {
  return std::string(identity::kPipeName);
}

Result<std::string> currentAccountSID() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return Unexpected(wrap("OpenProcessToken", lastWin32Error()));
  }
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return Unexpected(wrap("GetTokenInformation", lastWin32Error()));
  // A fresh vector's storage has the pointer alignment TOKEN_USER needs.
  std::vector<std::byte> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Unexpected(wrap("GetTokenInformation", lastWin32Error()));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return Unexpected(wrap("ConvertSidToStringSid", lastWin32Error()));
  }
  LocalPtr<wchar_t> owned(text);
  return toUtf8(text);
}

std::string pipeSDDL(const Result<std::string>& sid) {
  const std::string interactiveUsers = "D:P(A;;GA;;;IU)";
  if (sid && !sid->empty()) return interactiveUsers + "(A;;GA;;;" + *sid + ")";
  Error why = sid ? Error("the SID is empty") : sid.error();
  logf(
      "ipc: could not resolve this process's own SID ({}) \xe2\x80\x94 falling back to a "
      "LocalSystem-only DACL entry, which is wrong if this process is NOT running as LocalSystem",
      why.message());
  return interactiveUsers + "(A;;GA;;;SY)";
}

Error startIPCServer(const Context& ctx, agentStatus& status, std::string_view address) {
  auto listener = PipeListener::create(address, pipeSDDL(currentAccountSID()));
  if (!listener) return listener.error();
  return serveIPC(ctx, **listener, status);
}

Result<std::unique_ptr<IpcConn>> connectIPC(const Context& ctx, std::string_view address) {
  const std::wstring name = toWide(address);
  for (;;) {
    // The agent may impersonate this client only anonymously: it learns
    // nothing of the caller's identity and can act as nobody.
    HANDLE h =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeConn>(UniqueHandle(h), nullptr);
    DWORD err = GetLastError();
    if (err != ERROR_PIPE_BUSY) return Unexpected(pathError("open", address, win32Error(err)));
    if (!ctx.sleepFor(kBusyRetry)) return Unexpected(pathError("open", address, ctx.err()));
  }
}

}  // namespace tw
