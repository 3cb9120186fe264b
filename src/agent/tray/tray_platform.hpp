#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

// What the tray helper needs from the desktop besides the notification
// area: the shell's handlers, a console window for the pull, its own
// console, and its artwork. Elsewhere than on Windows each of these fails
// with "not supported on this platform" (or has nothing to give).
namespace tw {

// The environment variable through which the pull window's command finds
// the executable (see pullWindowCommandLine).
inline constexpr std::string_view kPullExeVariable = "TW_PULL_EXE";

// The command line that has rundll32 open target with the handler the user
// has for it (the browser for a page, the associated program for a file).
std::string shellOpenCommandLine(std::string_view rundll32, std::string_view target);

// The command line that has cmd start a new console window running the
// executable named by kPullExeVariable with "-pull". The path goes through
// the environment, not the command line: cmd would expand %...% and, with
// delayed expansion, !...! inside it even between quotes, and a folder may
// well be named so.
std::string pullWindowCommandLine(std::string_view cmd);

// Starts rundll32 on target and does not wait for it.
Error shellOpen(std::string_view target);

// Opens a new console window running exe with "-pull" as the same user,
// through "cmd /c start", and waits for cmd, which returns once the window
// runs (or ctx ends). A non-zero exit status of cmd is an error.
Error startPullWindow(const Context& ctx, std::string_view exe);

// Whether the shell reports an application in full screen in front of this
// desktop: a game running full-screen Direct3D, a presentation, or any
// other full-screen window (the shell is "busy"). Fails where the shell
// cannot tell; elsewhere than on Windows the answer is no.
Result<bool> fullScreenAppInFront();

// Lets go of the console the process was started with, if any.
void detachFromConsole();

// The tray icon compiled into the program (an ICO file); empty where there
// is none.
std::string_view trayIconBytes();

}  // namespace tw
