#include "agent/service/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "agent/core/settings.hpp"
#include "base/fs.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// What happened, in order: the handler's reports and the tasks' ends.
class Events {
 public:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool waitFor(const std::string& e) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, 10s, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The events without the agent's start, and with the two tasks' ends in a
// fixed order: they end side by side, so either may come first.
std::vector<std::string> normalised(std::vector<std::string> events) {
  std::erase(events, "agent started");
  auto first = std::find_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.ends_with(" returned"); });
  if (first != events.end() && first + 1 != events.end()) std::sort(first, first + 2);
  return events;
}

std::string describe(const ServiceStatus& s) {
  const char* names[] = {"start-pending", "running", "stop-pending", "stopped"};
  return std::string(names[static_cast<int>(s.state)]) + (s.acceptsStop ? " +stop" : "");
}

// A service whose two tasks run until cancelled and then take a while to
// finish, so a handler that does not wait for them reports too early.
struct ServiceRun {
  explicit ServiceRun(windowsService::PipeTask pipe = {}) {
    if (!pipe) {
      pipe = [this](const Context& ctx) {
        ctx.wait();
        std::this_thread::sleep_for(50ms);
        events.add("pipe returned");
        return Error();
      };
    }
    service = std::make_unique<windowsService>(
        [this](const Context& ctx) {
          events.add("agent started");
          ctx.wait();
          std::this_thread::sleep_for(100ms);
          events.add("agent returned");
        },
        std::move(pipe));
    done = std::async(std::launch::async, [this] {
      return service->Execute(requests,
                              [this](const ServiceStatus& s) { events.add(describe(s)); });
    });
  }
  std::uint32_t finish() {
    if (done.wait_for(30s) != std::future_status::ready) std::abort();
    return done.get();
  }

  Events events;
  ServiceRequests requests;
  std::unique_ptr<windowsService> service;
  std::future<std::uint32_t> done;
};

TEST(ServiceExecute, StopReportsStoppedOnlyAfterBothTasksReturned) {
  for (ServiceControl control : {ServiceControl::stop, ServiceControl::shutdown}) {
    ServiceRun run;
    ASSERT_TRUE(run.events.waitFor("running +stop"));
    ASSERT_TRUE(run.events.waitFor("agent started"));
    run.requests.push({control, {ServiceState::running, true}});
    EXPECT_EQ(run.finish(), 0u);
    EXPECT_EQ(normalised(run.events.all()),
              (std::vector<std::string>{"start-pending", "running +stop", "stop-pending",
                                        "agent returned", "pipe returned", "stopped"}));
  }
}

TEST(ServiceExecute, InterrogateAnswersTheCurrentStatusAndOtherRequestsAreIgnored) {
  ServiceRun run;
  ASSERT_TRUE(run.events.waitFor("running +stop"));
  run.requests.push({ServiceControl::other, {ServiceState::running, true}});
  run.requests.push({ServiceControl::interrogate, {ServiceState::running, true}});
  run.requests.push({ServiceControl::interrogate, {ServiceState::startPending, false}});
  run.requests.push({ServiceControl::stop, {ServiceState::running, true}});
  EXPECT_EQ(run.finish(), 0u);
  EXPECT_EQ(
      normalised(run.events.all()),
      (std::vector<std::string>{"start-pending", "running +stop", "running +stop", "start-pending",
                                "stop-pending", "agent returned", "pipe returned", "stopped"}));
}

TEST(ServiceExecute, WhenTheRequestsEndTheTasksEndWithoutAReport) {
  ServiceRun run;
  ASSERT_TRUE(run.events.waitFor("running +stop"));
  run.requests.end();
  EXPECT_EQ(run.finish(), 0u);
  EXPECT_EQ(normalised(run.events.all()),
            (std::vector<std::string>{"start-pending", "running +stop", "agent returned",
                                      "pipe returned"}));
}

TEST(ServiceExecute, APipeThatCannotStartIsLoggedAndTheAgentServesOn) {
  testing::LogCapture log;
  ServiceRun run([](const Context&) { return Error("create pipe: Access is denied."); });
  ASSERT_TRUE(log.waitFor("ipc server: ", 10s));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ipc server: create pipe: Access is denied."});
  // Still running: the agent has not been asked to stop.
  std::this_thread::sleep_for(50ms);
  auto events = run.events.all();
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent returned"), 0);
  run.requests.push({ServiceControl::stop, {}});
  EXPECT_EQ(run.finish(), 0u);
  EXPECT_EQ(run.events.all().back(), "stopped");
}

TEST(ServiceLog, TheFolderIsMadeAndTheFileAppendedWithUtcStamps) {
  testing::TempDir dir;
  const std::string folder = dir.join("ProgramData/Tarnwick");
  const std::string file = folder + "/agent.log";
  {
    testing::LogCapture restoreAfterwards;
    redirectLogTo(folder, file, kDefaultLogMaxBytes);
    logMessage("first run");
  }
  {
    testing::LogCapture restoreAfterwards;
    redirectLogTo(folder, file, kDefaultLogMaxBytes);
    logMessage("second run");
    EXPECT_TRUE(restoreAfterwards.lines().empty());
  }
  auto text = readFile(file);
  ASSERT_TRUE(text) << text.error().message();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without a line feed";
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << *text;
  const char* messages[] = {"first run", "second run"};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.size(), 21 + std::strlen(messages[i])) << l;
    EXPECT_EQ(l.substr(21), messages[i]);
    // "2025-01-31T14:05:09Z "
    for (std::size_t p : {4u, 7u}) EXPECT_EQ(l[p], '-') << l;
    EXPECT_EQ(l[10], 'T') << l;
    EXPECT_EQ(l[19], 'Z') << l;
    EXPECT_EQ(l[20], ' ') << l;
  }
}

TEST(ServiceLog, AnUnusableFolderOrFileLeavesTheLogWhereItWas) {
  testing::TempDir dir;
  // A file where the folder should be; a folder where the file should be.
  ASSERT_TRUE(testing::writeText(dir.join("blocked"), "x"));
  ASSERT_FALSE(makeDirs(dir.join("logdir/agent.log"), 0755));
  struct Case {
    std::string folder;
    std::string file;
    std::string start;
  };
  const std::vector<Case> cases = {
      {dir.join("blocked/Tarnwick"), dir.join("blocked/Tarnwick/agent.log"),
       "could not create log dir " + dir.join("blocked/Tarnwick") + ": "},
      {dir.join("logdir"), dir.join("logdir/agent.log"),
       "could not open log file " + dir.join("logdir/agent.log") + ": "},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    redirectLogTo(c.folder, c.file, kDefaultLogMaxBytes);
    logMessage("still here");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(c.start, 0), 0u) << lines[0];
    const std::string tail = " (logging to stderr, likely discarded under the SCM)";
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    EXPECT_EQ(lines[1], "still here");
  }
}

TEST(ServiceCheck, AConsoleStartIsNotAService) {
  // Not started by the service control manager, nor by systemd.
  testing::EnvGuard env{{"INVOCATION_ID", std::nullopt}};
  testing::LogCapture log;
  std::atomic<int> started{0};
  EXPECT_FALSE(maybeRunAsService([&](const Context&) { ++started; },
                                 [&](const Context&) {
                                   ++started;
                                   return Error();
                                 },
                                 kDefaultLogMaxBytes));
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace tw
