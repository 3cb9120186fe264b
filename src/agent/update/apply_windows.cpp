// The applier against the Windows service control manager.
#include <windows.h>

#include <memory>
#include <vector>

#include "agent/core/logging.hpp"
#include "agent/update/apply.hpp"
#include "base/console.hpp"
#include "base/handle_windows.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

namespace {

class ScmService final : public ControlledService {
 public:
  explicit ScmService(UniqueServiceHandle h) : h_(std::move(h)) {}

  Result<std::string> binaryPathName() override {
    // Asked first with no buffer for the size it needs.
    DWORD needed = 0;
    if (!QueryServiceConfigW(h_.get(), nullptr, 0, &needed) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return Unexpected(lastWin32Error());
    }
    // QUERY_SERVICE_CONFIGW holds pointers: the buffer is aligned for them.
    std::vector<std::uint64_t> buf((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_.get(), config,
                             static_cast<DWORD>(buf.size() * sizeof(std::uint64_t)), &needed)) {
      return Unexpected(lastWin32Error());
    }
    return config->lpBinaryPathName ? toUtf8(config->lpBinaryPathName) : std::string();
  }

  Result<std::uint32_t> queryState() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_.get(), &st)) return Unexpected(lastWin32Error());
    return st.dwCurrentState;
  }

  Result<std::uint32_t> sendStop() override {
    SERVICE_STATUS st{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &st)) return Unexpected(lastWin32Error());
    return st.dwCurrentState;
  }

  Error start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) return lastWin32Error();
    return {};
  }

 private:
  UniqueServiceHandle h_;
};

class ScmManager final : public ServiceManager {
 public:
  explicit ScmManager(UniqueServiceHandle h) : h_(std::move(h)) {}

  Result<std::unique_ptr<ControlledService>> openService(std::string_view name) override {
    UniqueServiceHandle h(OpenServiceW(h_.get(), toWide(name).c_str(), SERVICE_ALL_ACCESS));
    if (!h) return Unexpected(lastWin32Error());
    return std::make_unique<ScmService>(std::move(h));
  }

 private:
  UniqueServiceHandle h_;
};

// Full access to the manager needs administrator rights; without them this
// is where the applier stops, before anything has changed.
Result<std::unique_ptr<ServiceManager>> connectSCM() {
  UniqueServiceHandle h(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!h) return Unexpected(lastWin32Error());
  return std::make_unique<ScmManager>(std::move(h));
}

}  // namespace

int runApplyUpdate(std::string_view staged) {
  setLogOutput(stderrWriter());
  return applyUpdate(staged, connectSCM, systemApplyClock());
}

}  // namespace tw
