#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tw::testing {

// A program a test runs beside itself. Its standard input is a pipe the
// test holds, so it sees its input end if the test dies; destroying the
// object kills it and waits for its end.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& path,
                                                     const std::vector<std::string>& args = {});
  virtual ~ChildProcess() = default;
  // Kills it at once and waits for its end; later calls do nothing.
  virtual void kill() = 0;
};

}  // namespace tw::testing
