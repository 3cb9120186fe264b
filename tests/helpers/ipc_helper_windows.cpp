#include <cstdio>

#include "agent/ipc_windows.hpp"
#include "base/json.hpp"
#include "helpers/ipc_helper.hpp"
#include "support/pipe_dacl.hpp"

namespace tw::testing {

int platformCommand(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "dacl") return -1;
  auto dacl = pipeDaclSDDL(args[1]);
  auto sid = currentAccountSID();
  if (!dacl || !sid) {
    std::printf("error: %s\n", (!dacl ? dacl.error() : sid.error()).message().c_str());
    return 1;
  }
  std::string out;
  json::Writer(out).beginObject().key("dacl").string(*dacl).key("sid").string(*sid).endObject();
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace tw::testing
