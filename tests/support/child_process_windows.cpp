#include <windows.h>

#include "base/handle_windows.hpp"
#include "base/process.hpp"
#include "base/syserror_windows.hpp"
#include "base/utf_windows.hpp"
#include "support/child_process.hpp"

namespace tw::testing {

namespace {

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(UniqueHandle process, UniqueHandle input)
      : process_(std::move(process)), input_(std::move(input)) {}
  ~WindowsChild() override { kill(); }
  void kill() override {
    if (!process_) return;
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
    process_.reset();
    input_.reset();
  }

 private:
  UniqueHandle process_;
  UniqueHandle input_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& path,
                                                          const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  UniqueHandle readEnd, writeEnd;
  if (!CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0)) {
    return Unexpected(wrap("pipe", lastWin32Error()));
  }
  SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, 0);
  std::string commandLine = quoteWindowsArg(path);
  for (const auto& a : args) commandLine += " " + quoteWindowsArg(a);
  std::wstring cl = toWide(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = readEnd.get();
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(toWide(path).c_str(), cl.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return Unexpected(wrap("start " + path, lastWin32Error()));
  }
  UniqueHandle thread(pi.hThread);
  return std::unique_ptr<ChildProcess>(
      new WindowsChild(UniqueHandle(pi.hProcess), std::move(writeEnd)));
}

}  // namespace tw::testing
