/*
 * Checks the agent's control pipe on Windows: who may open it, and what a client does while it is
 * taken. The access list is tested first as text from pipeSDDL, then as read back from the pipe of
 * a running server. The last test plays the server by hand, to decide when the single instance is
 * free.
 */
#include "agent/control/internal/ipc_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <future>
#include <thread>

#include "agent/control/ipc.hpp"
#include "base/handle_windows.hpp"
#include "base/utf_windows.hpp"
#include "support/ipc_address.hpp"
#include "support/log_capture.hpp"
#include "support/pipe_dacl.hpp"
#include "support/wine.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with the captured log, including the dash, which is spelled as its three
// UTF-8 bytes.
const std::string kFallbackLine =
    "ipc: could not resolve this process's own SID (%s) \xe2\x80\x94 falling back to a "
    "LocalSystem-only DACL entry, which is wrong if this process is NOT running as LocalSystem";

// Puts the reason in place of the two characters "%s", giving for instance "(the SID is empty)".
std::string fallbackLine(const std::string& why) {
  std::string line = kFallbackLine;
  return line.replace(line.find("%s"), 2, why);
}

TEST(PipeSDDL, OwnAccountOrTheLocalSystemFallback) {
  struct Case {
    Result<std::string> sid;
    std::string sddl;
    std::vector<std::string> log;
  };
  // S-1-5-18 is LocalSystem itself, so that row grants the same account as SY but logs nothing.
  // Only an error or an empty SID takes the fallback, with one log line.
  const std::vector<Case> cases = {
      {std::string("S-1-5-21-1004336348-1177238915-682003330-1001"),
       "D:P(A;;GA;;;IU)(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)",
       {}},
      {std::string("S-1-5-18"), "D:P(A;;GA;;;IU)(A;;GA;;;S-1-5-18)", {}},
      {Unexpected(Error("OpenProcessToken: Access is denied.")),
       "D:P(A;;GA;;;IU)(A;;GA;;;SY)",
       {fallbackLine("OpenProcessToken: Access is denied.")}},
      {std::string(), "D:P(A;;GA;;;IU)(A;;GA;;;SY)", {fallbackLine("the SID is empty")}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(pipeSDDL(c.sid), c.sddl);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(CurrentAccountSID, IsTheTokenUsersSidText) {
  auto sid = currentAccountSID();
  ASSERT_TRUE(sid) << sid.error().message();
  EXPECT_EQ(sid->rfind("S-1-5-", 0), 0u) << *sid;
}

struct QuietStatus final : agentStatus {
  void Pause() override {}
  void Reconnect() override {}
  void Resume() override {}
  Result<EnrollStart> StartEnroll() override { return Unexpected(Error("no")); }
  ipcResponse Status() const override { return {"connected"}; }
};

TEST(PipeServer, ItsAccessListHoldsTheTwoGrants) {
  const std::string name = testing::testControlAddress("");
  QuietStatus status;
  auto [ctx, cancel] = withCancel(Context::background());
  auto done =
      std::async(std::launch::async, [&, c = ctx] { return startIPCServer(c, status, name); });
  // Starts as an error, so a pipe that never appears fails the check below. The loop gives the
  // server thread about 500 x 10 ms = 5 s to create it.
  Result<std::string> dacl = Unexpected(Error("not read"));
  for (int i = 0; i < 500; ++i) {
    dacl = testing::pipeDaclSDDL(name);
    if (dacl) break;
    std::this_thread::sleep_for(10ms);
  }
  // Must come before the first ASSERT: a failed ASSERT returns from the test, and the future from
  // std::async then waits in its destructor for the server to end.
  cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  ASSERT_TRUE(dacl) << dacl.error().message();
  std::printf("pipe DACL read back: %s\n", dacl->c_str());
  auto sid = currentAccountSID();
  ASSERT_TRUE(sid);
  // Windows maps the generic right to the pipe's own full access when it
  // creates the object ("FA"); Wine keeps the generic right as given.
  const std::string right = testing::runningUnderWine() ? "GA" : "FA";
  EXPECT_EQ(*dacl, "D:P(A;;" + right + ";;;IU)(A;;" + right + ";;;" + *sid + ")");
}

// A pipe of one instance whose one client makes every other client busy.
TEST(PipeClient, BusyPipeIsRetriedUntilTheContextEnds) {
  const std::string name = testing::testControlAddress("");
  UniqueHandle server(CreateNamedPipeW(toWide(name).c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                                       nullptr));
  ASSERT_TRUE(server);
  auto first = connectIPC(Context::background(), name);
  ASSERT_TRUE(first) << first.error().message();

  auto [ctx, cancel] = withTimeout(Context::background(), 300ms);
  auto busy = connectIPC(ctx, name);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(isDeadlineExceeded(busy.error())) << busy.error().message();
  EXPECT_EQ(busy.error().message(), "open " + name + ": context deadline exceeded");
  cancel();

  // Freed while a client retries: the retry gets through.
  std::jthread freeing([&] {
    // Closing the client's end is not enough: this instance takes a new client only after
    // DisconnectNamedPipe and another ConnectNamedPipe. That last call blocks until the second
    // client arrives, and the jthread is joined when the test ends.
    std::this_thread::sleep_for(100ms);
    first->reset();
    DisconnectNamedPipe(server.get());
    ConnectNamedPipe(server.get(), nullptr);
  });
  auto [ctx2, cancel2] = withTimeout(Context::background(), 20s);
  auto second = connectIPC(ctx2, name);
  EXPECT_TRUE(second) << second.error().message();
  cancel2();
}

}  // namespace
}  // namespace tw
