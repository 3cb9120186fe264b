#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/logging.hpp"
#include "base/console.hpp"

namespace tw::testing {

// Points the process-wide logger at memory for one test: the messages
// without their time stamps, in order.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { setLogOutput(sink_); }
  ~LogCapture() { setLogOutput(stderrWriter()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

  std::size_t countPrefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  // Waits until a line starting with prefix has been logged.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(sink_->mu);
    return sink_->cv.wait_for(lock, timeout, [&] {
      for (const auto& l : sink_->lines) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

 private:
  struct Sink final : Writer {
    Error write(std::string_view data) override {
      std::lock_guard lock(mu);
      std::string_view msg = data.substr(21);  // the stamp
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      lines.emplace_back(msg);
      cv.notify_all();
      return {};
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tw::testing
