// A client of the control pipe for the end-to-end tests, which cannot reach
// a Windows named pipe from node. Prints one line per answer on standard
// output.
//
//   ipc_helper send ADDRESS CMD...   one exchange per command: the answer
//                                    as JSON, or "error: " and the reason
//   ipc_helper dacl ADDRESS          (Windows) the pipe's access list and
//                                    this process's own SID, as JSON
//   ipc_helper notify-listen PATH    (POSIX) binds a datagram socket at PATH
//                                    and prints each datagram it receives
#include "helpers/ipc_helper.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "agent/ipc.hpp"
#include "base/args.hpp"

namespace {

int send(const std::string& address, const std::vector<std::string>& cmds) {
  int failed = 0;
  for (const auto& cmd : cmds) {
    auto [ctx, cancel] = tw::withTimeout(tw::Context::background(), std::chrono::seconds(10));
    auto answer = tw::dialIPCAt(ctx, address, cmd);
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = tw::commandLineArgs(argc, argv);
  args.erase(args.begin());
  if (args.size() >= 3 && args[0] == "send") {
    return send(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  int rc = tw::testing::platformCommand(args);
  if (rc >= 0) return rc;
  std::fprintf(stderr,
               "usage: ipc_helper send ADDRESS CMD... | dacl ADDRESS | notify-listen PATH\n");
  return 2;
}
