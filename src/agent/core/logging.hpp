#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/io.hpp"

namespace tw {

// The old files kept beside the service's log file once it has grown past
// its size (kDefaultLogMaxBytes, core/settings.hpp): agent.log.1 (the
// newest) to agent.log.3.
inline constexpr int kLogFilesKept = 3;

// Puts the UTC time ("2025-01-31T14:05:09Z ") in front of each finished log
// message and hands stamp and message to w in one write, so that they reach
// the output together. Keeps no state of its own.
struct utcLogWriter {
  std::shared_ptr<Writer> w;

  // The number of message bytes accepted (without the stamp), or 0 and the
  // output's error.
  std::pair<std::size_t, Error> Write(std::string_view message) const;
};

// Points the process-wide logger at out, through a utcLogWriter. May be
// called again; the last call wins.
void setLogOutput(std::shared_ptr<Writer> out);

// Points the process-wide logger at out in the logger's default form, for a
// mode that installs no UTC writer: the local date and time
// ("2025/01/31 14:05:09 ", year/month/day hours:minutes:seconds) in front of
// each message.
void setDefaultLogOutput(std::shared_ptr<Writer> out);

// Writes one log line: the message, with a line feed added unless it ends
// in one. Lines from concurrent tasks never interleave; an output error is
// dropped (the next line tries again).
void logMessage(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logMessage(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace tw
