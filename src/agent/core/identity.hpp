#pragma once

#include <string_view>

// Every name by which the product is known to the system and to the user,
// defined once: whatever installs, finds, drives or shows the agent
// (installer, scripts, the tray, the pipe's clients) relies on these staying
// the same.
namespace tw::identity {

// The service's name in the service control manager.
inline constexpr std::string_view kServiceName = "TarnwickAgent";

// The control pipe (Windows) and the control socket's default path (POSIX).
inline constexpr std::string_view kPipeName = R"(\\.\pipe\hearthlink-agent)";
inline constexpr std::string_view kDefaultControlSocket = "/run/tarnwick/agent.sock";

// The Linux service's settings, the environment file its systemd unit names
// (packaging/tarnwick-agent.service). On Windows the service's settings are
// its key's "Environment" value, under the service's name.
inline constexpr std::string_view kServiceSettingsFile = "/etc/tarnwick/agent.env";

// The credential service name: every credential's target name is this, a
// colon and the account key.
inline constexpr std::string_view kCredentialService = "Tarnwick";

// The tray's hidden window's class.
inline constexpr wchar_t kTrayWindowClass[] = L"TarnwickTrayWindow";

// The data folder: fixed on Windows (the service, the tray and
// administrators' scripts must agree on it whatever their environment); on
// POSIX the name of the folder under the system's or the user's state
// folder.
inline constexpr std::string_view kWindowsDataDir = R"(C:\ProgramData\Tarnwick)";
inline constexpr std::string_view kPosixDataDirName = "tarnwick";

// The service's log, in the data folder.
inline constexpr std::string_view kLogFileName = "agent.log";

// The tray's log: kTrayLogFile in the folder kTrayLogDirName under the
// user's local application data, else kTrayFallbackLog in the temporary
// folder.
inline constexpr std::string_view kTrayLogDirName = "Tarnwick";
inline constexpr std::string_view kTrayLogFile = "tray.log";
inline constexpr std::string_view kTrayFallbackLog = "tarnwick-tray.log";

// What the user reads: the agent's banner, the version report's first
// word, the tray's title.
inline constexpr std::string_view kAgentTitle = "Tarnwick agent";
inline constexpr std::string_view kProgramName = "tarnwick-agent";
inline constexpr std::string_view kTrayTitle = "Corvane Hearthlink";

}  // namespace tw::identity
