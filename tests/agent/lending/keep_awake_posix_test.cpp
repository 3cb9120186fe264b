#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/lending/internal/sd_bus_posix.hpp"
#include "agent/lending/keep_awake.hpp"
#include "base/fd_posix.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

extern "C" struct sd_bus_slot;

namespace tw {
namespace {

using namespace std::chrono_literals;

// A bus of the test's own: dbus-daemon with the session bus's rules (anyone
// may own any name), on a socket in a temporary folder.
class PrivateBus {
 public:
  PrivateBus() {
    for (const char* path : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"}) {
      if (::access(path, X_OK) == 0) daemon_ = path;
    }
    if (daemon_.empty()) return;
    socket_ = dir_.join("bus");
    auto child = testing::ChildProcess::start(
        daemon_, {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_});
    if (!child) return;
    child_ = std::move(*child);
    for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // Why the bus is not there, or empty.
  std::string missing() const {
    if (daemon_.empty()) return "no dbus-daemon on this machine";
    if (!child_) return "dbus-daemon did not start";
    if (!std::filesystem::exists(socket_)) return "dbus-daemon made no socket";
    return {};
  }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  testing::TempDir dir_;
  std::string daemon_;
  std::string socket_;
  std::unique_ptr<testing::ChildProcess> child_;
};

// The sd-bus calls a service needs beyond the agent's, from the same library.
struct ServiceCalls {
  using Handler = int (*)(sd_bus_message*, void*, sd_bus_error*);
  int (*requestName)(sd_bus*, const char*, std::uint64_t) = nullptr;
  int (*addObject)(sd_bus*, sd_bus_slot**, const char*, Handler, void*) = nullptr;
  int (*replyMethodReturn)(sd_bus_message*, const char*, ...) = nullptr;
  const char* (*getMember)(sd_bus_message*) = nullptr;
  int (*process)(sd_bus*, sd_bus_message**) = nullptr;
  int (*wait)(sd_bus*, std::uint64_t) = nullptr;

  bool load(void* lib) {
    requestName = reinterpret_cast<decltype(requestName)>(dlsym(lib, "sd_bus_request_name"));
    addObject = reinterpret_cast<decltype(addObject)>(dlsym(lib, "sd_bus_add_object"));
    replyMethodReturn =
        reinterpret_cast<decltype(replyMethodReturn)>(dlsym(lib, "sd_bus_reply_method_return"));
    getMember = reinterpret_cast<decltype(getMember)>(dlsym(lib, "sd_bus_message_get_member"));
    process = reinterpret_cast<decltype(process)>(dlsym(lib, "sd_bus_process"));
    wait = reinterpret_cast<decltype(wait)>(dlsym(lib, "sd_bus_wait"));
    return requestName && addObject && replyMethodReturn && getMember && process && wait;
  }
};

// logind's Inhibit on a private bus, the way logind answers it: the caller
// gets one end of a pipe, and the lock lasts until every copy of that end
// is closed, which the other end sees as a hang-up.
class FakeLogind {
 public:
  struct Call {
    std::string what, who, why, mode;
    bool operator==(const Call&) const = default;
  };

  FakeLogind(const SdBus& sd, const ServiceCalls& calls, const std::string& address)
      : sd_(sd), calls_(calls), thread_([this, address] { serve(address); }) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return ready_ || failed_; });
  }
  ~FakeLogind() {
    stop_ = true;
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Whether the caller still holds the lock of call i.
  bool held(std::size_t i) {
    std::lock_guard lock(mu_);
    pollfd p{.fd = locks_.at(i).get(), .events = POLLIN};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  static int onCall(sd_bus_message* m, void* self, sd_bus_error*) {
    return static_cast<FakeLogind*>(self)->answer(m);
  }

  int answer(sd_bus_message* m) {
    if (std::string_view(calls_.getMember(m)) != "Inhibit") return 0;
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    if (sd_.messageRead(m, "ssss", &what, &who, &why, &mode) < 0) return 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    UniqueFd writeEnd(fds[1]);
    {
      // Recorded before the answer leaves: the caller looks once it has it.
      std::lock_guard lock(mu_);
      received_.push_back({what, who, why, mode});
      locks_.emplace_back(fds[0]);
    }
    // The answer takes a copy of the descriptor; this one is closed here.
    int r = calls_.replyMethodReturn(m, "h", writeEnd.get());
    return r < 0 ? r : 1;
  }

  void serve(const std::string& address) {
    sd_bus* bus = nullptr;
    bool ok = sd_.busNew(&bus) >= 0 && sd_.setAddress(bus, address.c_str()) >= 0 &&
              sd_.setBusClient(bus, 1) >= 0 && sd_.start(bus) >= 0 &&
              calls_.requestName(bus, "org.freedesktop.login1", 0) >= 0 &&
              calls_.addObject(bus, nullptr, "/org/freedesktop/login1", onCall, this) >= 0;
    {
      std::lock_guard lock(mu_);
      (ok ? ready_ : failed_) = true;
    }
    cv_.notify_all();
    while (ok && !stop_) {
      int r = calls_.process(bus, nullptr);
      if (r < 0) break;
      if (r == 0) calls_.wait(bus, 50'000);
    }
    if (bus) sd_.flushCloseUnref(bus);
  }

  const SdBus& sd_;
  const ServiceCalls& calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, failed_ = false;
  std::vector<Call> received_;
  std::vector<UniqueFd> locks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits up to a few seconds for cond.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class KeepAwakeLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = loadSdBus();
    if (!loaded) GTEST_SKIP() << "no libsystemd: " << loaded.error().message();
    sd_ = *loaded;
    if (!service_.load(sd_->library)) GTEST_SKIP() << "libsystemd without sd-bus's service calls";
    if (std::string why = bus_.missing(); !why.empty()) GTEST_SKIP() << why;
  }

  const SdBus* sd_ = nullptr;
  ServiceCalls service_;
  PrivateBus bus_;
};

const FakeLogind::Call kIdleLock{"idle", "Tarnwick agent", "serving an inference request", "block"};

TEST_F(KeepAwakeLogind, AnIdleLockIsHeldFromSetToClear) {
  FakeLogind logind(*sd_, service_, bus_.address());
  ASSERT_TRUE(logind.ready());
  auto backend = systemAwakeBackend(bus_.address());

  ASSERT_FALSE(backend->set());
  ASSERT_EQ(logind.calls(), std::vector<FakeLogind::Call>{kIdleLock});
  EXPECT_TRUE(logind.held(0));
  backend->clear();
  EXPECT_TRUE(eventually([&] { return !logind.held(0); })) << "the lock outlived clear()";

  // Again on the same connection; the backend's end releases it too.
  ASSERT_FALSE(backend->set());
  ASSERT_EQ(logind.calls().size(), 2u);
  EXPECT_TRUE(logind.held(1));
  backend.reset();
  EXPECT_TRUE(eventually([&] { return !logind.held(1); })) << "the lock outlived the backend";
}

TEST_F(KeepAwakeLogind, TheKeeperHoldsTheLockOnlyWhileHeld) {
  FakeLogind logind(*sd_, service_, bus_.address());
  ASSERT_TRUE(logind.ready());
  KeepAwake keeper(systemAwakeBackend(bus_.address()));
  {
    auto first = keeper.hold();
    auto second = keeper.hold();
    ASSERT_TRUE(eventually([&] { return logind.calls().size() == 1; }));
    EXPECT_TRUE(logind.held(0));
  }
  EXPECT_TRUE(eventually([&] { return !logind.held(0); }));
  EXPECT_EQ(logind.calls().size(), 1u);
}

TEST_F(KeepAwakeLogind, ABusWithoutLogindIsGivenUpAfterOneTry) {
  auto backend = systemAwakeBackend(bus_.address());
  Error err = backend->set();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("systemd-logind cannot be reached", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("Inhibit: "), std::string::npos) << err.message();
  EXPECT_FALSE(backend->set()) << "tried again";
  backend->clear();
}

TEST(KeepAwakePosix, NoBusIsGivenUpAfterOneTry) {
  testing::TempDir dir;
  auto backend = systemAwakeBackend("unix:path=" + dir.join("no-bus"));
  Error err = backend->set();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("systemd-logind cannot be reached", 0), 0u) << err.message();
  EXPECT_FALSE(backend->set());
}

bool libsystemdMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libsystemd.so") != std::string::npos) return true;
  }
  return false;
}

// Where the bus's socket is missing, libsystemd (and what it brings) is not
// loaded at all. Checked in a fresh process, since other tests here load it.
TEST(KeepAwakePosix, NoBusLoadsNoLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const std::string address = "unix:path=" + dir.join("no-bus");
  EXPECT_EXIT(
      {
        auto backend = systemAwakeBackend(address);
        Error err = backend->probe();
        const bool said = err && err.message().find("connect to " + address + ": ") !=
                                     std::string::npos;
        std::_Exit(!said ? 2 : libsystemdMapped() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(systemAwakeBackend(address)->set().message().empty());
}

// The machine's own logind, where there is one.
TEST(KeepAwakePosix, TheSystemBus) {
  auto backend = systemAwakeBackend();
  if (Error err = backend->set()) {
    if (err.message().rfind("systemd-logind cannot be reached", 0) == 0) {
      GTEST_SKIP() << "no logind here: " << err.message();
    }
    FAIL() << err.message();
  }
  backend->clear();
}

}  // namespace
}  // namespace tw
