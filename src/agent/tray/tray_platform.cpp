#include "agent/tray/tray_platform.hpp"

#include "base/process.hpp"

namespace tw {

std::string shellOpenCommandLine(std::string_view rundll32, std::string_view target) {
  return quoteWindowsArg(rundll32) + " url.dll,FileProtocolHandler " + quoteWindowsArg(target);
}

std::string pullWindowCommandLine(std::string_view cmd) {
  // The empty title comes first, or start would take the quoted path as
  // the window's title. /v:off keeps "!" in the path literal even where
  // delayed expansion is on by default.
  return quoteWindowsArg(cmd) + " /v:off /c start \"\" \"%" + std::string(kPullExeVariable) +
         "%\" -pull";
}

}  // namespace tw
