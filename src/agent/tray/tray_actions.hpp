#pragma once

#include <string>
#include <string_view>

#include "agent/tray/systray.hpp"
#include "agent/tray/tray_deps.hpp"
#include "agent/tray/tray_model.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

// What the tray's entries do when clicked: ask the agent over its pipe,
// open a file or a page, open the pull console.
namespace tw {

// The agent's log, which Open logs opens.
std::string agentLogPath();

// The Connect action: asks the agent to start an enrollment and opens its
// page.
void handleConnectClick(const Context& ctx, Systray& tray, TrayState& state, const TrayDeps& deps);
// Sends cmd and looks at nothing but a failure, which is logged.
void dialIPCFireAndForget(const Context& ctx, const TrayDeps& deps, std::string_view cmd);
// Has the shell open path with the user's handler for it.
void openPath(const TrayDeps& deps, std::string_view path);
// The same for a page the agent named, which is opened only when it is an
// absolute http or https URL.
void openWebPage(const TrayDeps& deps, std::string_view url);
// No error when url is an absolute http or https URL that a command line
// carries as one argument.
Error checkWebAddress(std::string_view url);

// Opens the Models submenu's pull console (logging what happened).
void startPullConsole(const Context& ctx, const TrayDeps& deps);

}  // namespace tw
