// shellapi.h uses the types of windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <memory>

#include "base/args.hpp"
#include "base/handle_windows.hpp"
#include "base/utf_windows.hpp"

namespace tw {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  LocalPtr<LPWSTR> wide(CommandLineToArgvW(GetCommandLineW(), &n));
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(toUtf8(wide.get()[i]));
  return args;
}

}  // namespace tw
