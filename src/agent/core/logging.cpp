/*
 * Stamps messages and writes them to one process-wide output. logMessage finishes the line, takes
 * the logger's mutex and, by the utc flag, goes through utcLogWriter or writeLocal; both build
 * stamp and text in one buffer and write it once. The two setters change output and flag together
 * under that mutex, so a line never gets one setter's output with the other's form.
 */
#include "agent/core/logging.hpp"

#include <fmt/chrono.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/console.hpp"

namespace tw {

namespace {

// formatStamp fills exactly this many bytes, indexes 0 to 20; change both together.
constexpr std::size_t kStampSize = 21;  // "2025-01-31T14:05:09Z "

// Writes the last two decimal digits with a leading zero: 7 gives "07", 2025 % 100 gives "25".
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Adds no terminator; p must have room for kStampSize bytes.
void formatStamp(char* p, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  // What is left after whole days is the time since midnight UTC.
  hh_mm_ss hms{secs - days};
  int y = static_cast<int>(ymd.year());
  p[0] = static_cast<char>('0' + y / 1000 % 10);
  p[1] = static_cast<char>('0' + y / 100 % 10);
  put2(p + 2, static_cast<unsigned>(y % 100));
  p[4] = '-';
  put2(p + 5, static_cast<unsigned>(ymd.month()));
  p[7] = '-';
  put2(p + 8, static_cast<unsigned>(ymd.day()));
  p[10] = 'T';
  put2(p + 11, static_cast<unsigned>(hms.hours().count()));
  p[13] = ':';
  put2(p + 14, static_cast<unsigned>(hms.minutes().count()));
  p[16] = ':';
  put2(p + 17, static_cast<unsigned>(hms.seconds().count()));
  p[19] = 'Z';
  p[20] = ' ';
}

struct Logger {
  std::mutex mu;
  std::shared_ptr<Writer> w = stderrWriter();
  bool utc = true;
};

// The default form: local time, as the machine's clock and zone show it.
Error writeLocal(Writer& w, std::string_view message) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(now));
  line.append(message);
  return w.write(line);
}

// Built on first use, so logging works even during static initialization.
Logger& logger() {
  static Logger l;
  return l;
}

}  // namespace

std::pair<std::size_t, Error> utcLogWriter::Write(std::string_view message) const {
  std::string buf(kStampSize + message.size(), '\0');
  formatStamp(buf.data(), std::chrono::system_clock::now());
  buf.replace(kStampSize, message.size(), message);
  if (Error e = w->write(buf)) return {0, e};
  // The stamp is not counted, so a caller comparing with its own length sees a full write.
  return {message.size(), {}};
}

void setLogOutput(std::shared_ptr<Writer> out) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.w = std::move(out);
  l.utc = true;
}

void setDefaultLogOutput(std::shared_ptr<Writer> out) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.w = std::move(out);
  l.utc = false;
}

void logMessage(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.utc) {
    (void)utcLogWriter{l.w}.Write(line);
  } else {
    (void)writeLocal(*l.w, line);
  }
}

void logFatal(std::string_view message) {
  logMessage(message);
  std::exit(1);
}

}  // namespace tw
