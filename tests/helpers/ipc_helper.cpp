// A client of the control pipe for the end-to-end tests, which cannot reach
// a Windows named pipe from node. Prints one line per answer on standard
// output.
//
//   ipc_helper send ADDRESS CMD...   one exchange per command: the answer
//                                    as JSON, or "error: " and the reason
//   ipc_helper serve ADDRESS STATE [ERROR]
//                                    a stand-in agent on the control pipe
//                                    that reports STATE (and ERROR); prints
//                                    "ready" once it answers, then each
//                                    command it is given, and ends when its
//                                    standard input ends
//   ipc_helper dacl ADDRESS          (Windows) the pipe's access list and
//                                    this process's own SID, as JSON
//   ipc_helper service NAME          (Windows) a service's configuration,
//                                    recovery actions and state, as JSON
//   ipc_helper notify-listen PATH    (POSIX) binds a datagram socket at PATH
//                                    and prints each datagram it receives
#include "helpers/ipc_helper.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/ipc.hpp"
#include "agent/core/status.hpp"
#include "base/args.hpp"

namespace {

int send(const std::string& address, const std::vector<std::string>& cmds) {
  int failed = 0;
  for (const auto& cmd : cmds) {
    auto [ctx, cancel] = tw::withTimeout(tw::Context::background(), std::chrono::seconds(10));
    auto answer = tw::dialIPC(ctx, address, cmd);
    cancel();
    if (answer) {
      std::printf("%s\n", tw::encodeIpcResponse(*answer).c_str());
    } else {
      std::printf("error: %s\n", answer.error().message().c_str());
      failed = 1;
    }
    std::fflush(stdout);
  }
  return failed;
}

// Answers as an agent in a fixed state would, and tells which commands
// reached it.
class fixedStatus final : public tw::agentStatus {
 public:
  fixedStatus(std::string state, std::string error)
      : state_(std::move(state)), error_(std::move(error)) {}
  void Pause() override { said("pause"); }
  void Reconnect() override { said("reconnect"); }
  void Resume() override { said("resume"); }
  tw::Result<tw::EnrollStart> StartEnroll() override {
    said("enroll");
    return tw::Unexpected(tw::Error("enrollment is not offered here"));
  }
  tw::ipcResponse Status() const override {
    tw::ipcResponse r;
    r.State = state_;
    r.Error = error_;
    return r;
  }

 private:
  void said(const char* what) {
    std::lock_guard lock(mu_);
    std::printf("%s\n", what);
    std::fflush(stdout);
  }
  std::mutex mu_;
  std::string state_, error_;
};

int serve(const std::string& address, std::string state, std::string error) {
  fixedStatus status(std::move(state), std::move(error));
  auto [ctx, cancel] = tw::withCancel(tw::Context::background());
  tw::Error served;
  std::thread server([&] { served = tw::startIPCServer(ctx, status, address); });
  // Ready once a client of its own is answered.
  bool ready = false;
  for (int i = 0; i < 500 && !ready && !ctx.done(); ++i) {
    auto [probe, stop] = tw::withTimeout(tw::Context::background(), std::chrono::seconds(1));
    ready = tw::dialIPC(probe, address, "status").has_value();
    stop();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ready) {
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  cancel();
  server.join();
  if (served) {
    std::printf("error: %s\n", served.message().c_str());
    return 1;
  }
  if (!ready) {
    std::printf("error: the pipe never answered\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = tw::commandLineArgs(argc, argv);
  args.erase(args.begin());
  if (args.size() >= 3 && args[0] == "send") {
    return send(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "serve") {
    return serve(args[1], args[2], args.size() == 4 ? args[3] : "");
  }
  int rc = tw::testing::platformCommand(args);
  if (rc >= 0) return rc;
  std::fprintf(
      stderr,
      "usage: ipc_helper send ADDRESS CMD... | serve ADDRESS STATE [ERROR] | dacl ADDRESS | "
      "service NAME | notify-listen PATH\n");
  return 2;
}
