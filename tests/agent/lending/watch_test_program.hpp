/*
 * Checks a program watch against the operating system's real process list. For each case the idle
 * program is copied under the case's file name, the watch runs in a task group, and events pass
 * from its callback to the test through a queue guarded by a mutex and condition variable.
 * Starting the copy must yield one busy event and killing it one clear event, both carrying the
 * listed name.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/lending/process_watch.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/taskgroup.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tw {

// A real program the watch must see: the idle program copied under
// fileName, watched for as listed.
struct WatchedProgram {
  std::string fileName;
  std::string listed;
};

// The platform's cases (process_watch_*_test.cpp).
std::vector<WatchedProgram> realProgramCases();

namespace testing {

// Runs the watch over the system's own process list while each program is
// started and killed: busy while it runs, clear once it is gone.
inline void expectSeenWhileRunning(const std::vector<WatchedProgram>& programs) {
  using namespace std::chrono_literals;
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
  const std::string suffix = self->ends_with(".exe") ? ".exe" : "";
  const std::string idle = joinPath(dirName(*self), "lending_idle_program" + suffix);
  TempDir dir;
  ASSERT_TRUE(dir.ok());

  for (const auto& program : programs) {
    SCOPED_TRACE(program.fileName);
    const std::string copy = dir.join(program.fileName);
    std::error_code ec;
    // Going through char8_t makes std::filesystem read the names as UTF-8; a plain char string
    // would be read in the platform's narrow encoding, which on Windows can garble non-ASCII
    // names.
    std::filesystem::copy_file(std::filesystem::path(std::u8string(idle.begin(), idle.end())),
                               std::filesystem::path(std::u8string(copy.begin(), copy.end())), ec);
    ASSERT_FALSE(ec) << "copy " << idle << ": " << ec.message();

    std::mutex mu;
    std::condition_variable cv;
    std::deque<ProgramEvent> events;
    // Pops the oldest event, waiting up to 30 s; nullopt means none came, so a missed change fails
    // the test instead of hanging it.
    auto next = [&]() -> std::optional<ProgramEvent> {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 30s, [&] { return !events.empty(); })) return std::nullopt;
      ProgramEvent e = events.front();
      events.pop_front();
      return e;
    };
    ProgramWatchOptions options;
    // The unrelated first entry shows that an event names the entry that matched, not simply the
    // first in the list.
    options.programs = {"some-other-program", program.listed};
    options.interval = 100ms;
    options.resumeAfter = 0s;
    TaskGroup group(Context::background());
    ASSERT_FALSE(group.spawn([&](const Context& ctx) {
      watchPrograms(ctx, options, [&](const ProgramEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
        cv.notify_all();
      });
    }));

    const auto started = Clock::now();
    auto child = ChildProcess::start(copy);
    ASSERT_TRUE(child) << child.error().message();
    auto busy = next();
    ASSERT_TRUE(busy) << "not seen running";
    EXPECT_TRUE(busy->busy);
    EXPECT_EQ(busy->program, program.listed);
    std::printf(
        "%s seen after %lld ms (scans every 100 ms)\n", program.fileName.c_str(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));

    (*child)->kill();
    auto clear = next();
    ASSERT_TRUE(clear) << "still seen after its end";
    EXPECT_FALSE(clear->busy);
    EXPECT_EQ(clear->program, program.listed);
    group.cancel();
    group.join();
    std::lock_guard lock(mu);
    // Checked after join, once the watch has ended; a leftover event would mean it reported more
    // than one start and one end.
    EXPECT_TRUE(events.empty());
  }
}

}  // namespace testing
}  // namespace tw
