#pragma once

#include <cstdint>
#include <string>

#include "agent/control/ipc.hpp"
#include "agent/tray/tray_deps.hpp"
#include "base/error.hpp"

// The tray mode ("-tray"): its log, its dependencies, and the run from the
// notification area's start to Quit.
namespace tw {

// The real dependencies, with dial and dialStats for the pipe; ollamaBase
// is Ollama's address, or why OLLAMA_HOST was refused (the models menu then
// shows Ollama as not answering, and the log says why).
TrayDeps defaultTrayDeps(DialFunc dial, StatsDialFunc dialStats,
                         const Result<std::string>& ollamaBase);

// Where the tray logs: "tray.log" in the folder "Tarnwick" under
// LOCALAPPDATA (or the temporary folder), else "tarnwick-tray.log" in the
// temporary folder.
std::string trayLogPath();
// The tray writes a few lines a day; a log that passes this is moved to
// tray.log.1 (the one older file kept), so that a helper started at every
// log-on for years cannot fill the user's profile.
inline constexpr std::uint64_t kTrayLogMaxBytes = 1024 * 1024;
// Sends the log to trayLogPath (or nowhere), lets go of the console and logs
// the start.
void detachConsole(const TrayDeps& deps);

// The whole tray mode; returns after Quit, or with the error that kept the
// notification area from showing.
Error runTray(const TrayDeps& deps);

// "-tray": runs the tray with the real dependencies, the pipe's dials and
// Ollama's address; the exit status. Where there is no notification area
// it says so on standard error and returns 2. A refused OLLAMA_HOST is said
// on standard error too, and the tray runs without Ollama.
int runTrayMode(DialFunc dial, StatsDialFunc dialStats, const Result<std::string>& ollamaBase);

}  // namespace tw
