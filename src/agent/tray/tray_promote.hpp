#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

// Moving the tray's icon out of the notification area's overflow, once,
// where Windows keeps the user's choice per icon in the registry (HKCU
// "Control Panel\NotifyIconSettings"). A choice the user made stands.
namespace tw {

inline constexpr int kPromoteAttempts = 30;

// Whether the program registered for an icon ("ExecutablePath": a path, or
// a known-folder GUID in braces, a backslash and the path below it) is the
// one at ownPath. The GUID is not resolved: the folders and the file name
// below it must match the end of ownPath.
bool sameExecutable(std::string_view registered, std::string_view ownPath);

// One pass over the registry: true when the tray's entry was found and is
// now promoted, or carries the user's choice already; false when there is
// no entry yet.
Result<bool> setIconPromoted(std::string_view ownPath);

struct PromoteSteps {
  std::function<Result<std::string>()> executablePath;
  std::function<Result<bool>(std::string_view)> pass;  // setIconPromoted
  Duration interval = std::chrono::seconds(1);
  int attempts = kPromoteAttempts;
};

// Tries a pass every interval until one finds the entry, fails, or the
// attempts are used up, logging what happened; ends early with ctx.
void promoteTrayIcon(const Context& ctx, const PromoteSteps& steps);
// The same with this program's path and the registry.
void promoteTrayIcon(const Context& ctx);

}  // namespace tw
