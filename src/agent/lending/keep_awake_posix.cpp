#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "agent/core/identity.hpp"
#include "agent/lending/internal/sd_bus_posix.hpp"
#include "agent/lending/keep_awake.hpp"
#include "base/fd_posix.hpp"
#include "base/scope.hpp"
#include "base/syserror.hpp"

namespace tw {

namespace {

// How long one call to logind may take: the keeper's thread waits for it,
// and so does the agent's stop.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// sd-bus's own default for the system bus.
constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// An inhibitor lock of systemd-logind: "idle" holds off only the sleep
// that idleness would bring, never one the user or an administrator asks
// for, and the lock lasts as long as the descriptor logind hands out stays
// open. The bus connection is kept between locks, so taking one is a
// single call.
class LogindBackend final : public AwakeBackend {
 public:
  explicit LogindBackend(std::string address) : address_(std::move(address)) {}
  ~LogindBackend() override {
    lock_.reset();
    disconnect();
  }

  Error set() override {
    if (unavailable_) return {};
    if (Error err = sd_ ? Error() : busMissing()) return giveUp(err);
    auto loaded = loadSdBus();
    if (!loaded) return giveUp(wrap("load libsystemd", loaded.error()));
    sd_ = *loaded;
    if (!bus_) {
      if (Error err = connect()) return giveUp(err);
    }

    const std::string who(identity::kAgentTitle);
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    ScopeExit freeCall([&] {
      sd_->errorFree(&error);
      if (reply) sd_->messageUnref(reply);
    });
    int r = sd_->callMethod(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                            "idle", who.c_str(), "serving an inference request", "block");
    if (r < 0) {
      Error err = error.message ? Error(std::string("Inhibit: ") + error.message)
                                : wrap("Inhibit", errnoError(-r));
      const bool noLogind =
          sd_->errorHasName(&error, "org.freedesktop.DBus.Error.ServiceUnknown") > 0 ||
          sd_->errorHasName(&error, "org.freedesktop.DBus.Error.NameHasNoOwner") > 0;
      // logind or the bus may come back: the next try starts afresh.
      disconnect();
      return noLogind ? giveUp(err) : err;
    }
    int fd = -1;
    r = sd_->messageRead(reply, "h", &fd);
    if (r < 0) return wrap("read Inhibit's answer", errnoError(-r));
    // The descriptor belongs to the answer, which is freed here; the lock
    // lives as long as this copy.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own) return wrap("keep Inhibit's lock", errnoError(errno));
    lock_ = std::move(own);
    return {};
  }

  void clear() override { lock_.reset(); }

  // The bus is opened and closed again: the keeper's thread, not this one,
  // uses the connection afterwards.
  Error probe() override {
    if (Error err = sd_ ? Error() : busMissing()) return giveUp(err);
    auto loaded = loadSdBus();
    if (!loaded) return giveUp(wrap("load libsystemd", loaded.error()));
    sd_ = *loaded;
    if (Error err = connect()) return giveUp(err);
    disconnect();
    return {};
  }

 private:
  Error connect() {
    int r = 0;
    if (address_.empty()) {
      r = sd_->openSystem(&bus_);
      if (r < 0) return wrap("connect to the system bus", errnoError(-r));
    } else {
      r = sd_->busNew(&bus_);
      if (r < 0) return wrap("connect to " + address_, errnoError(-r));
      if ((r = sd_->setAddress(bus_, address_.c_str())) < 0 ||
          (r = sd_->setBusClient(bus_, 1)) < 0 || (r = sd_->start(bus_)) < 0) {
        disconnect();
        return wrap("connect to " + address_, errnoError(-r));
      }
    }
    if (sd_->setMethodCallTimeout) sd_->setMethodCallTimeout(bus_, kCallTimeoutUsec);
    return {};
  }

  // Where the bus's socket plainly is not there (a container, a system
  // without systemd), libsystemd is not loaded at all (once it is, there is
  // nothing left to save and sd-bus alone decides): once loaded it stays,
  // and it brings four libraries with it, about a megabyte that an agent
  // which can never use them would hold for its whole life. The words are
  // those of a failed connection.
  Error busMissing() const {
    std::string address = address_;
    if (address.empty()) {
      const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
      address = env && *env ? env : kSystemBusAddress;
    }
    constexpr std::string_view kUnixPath = "unix:path=";
    // Lists of addresses, escapes and other transports are left to sd-bus.
    if (!address.starts_with(kUnixPath) || address.find_first_of(";,%") != std::string::npos) {
      return {};
    }
    struct stat st{};
    if (::stat(address.c_str() + kUnixPath.size(), &st) == 0 || errno != ENOENT) return {};
    return wrap(address_.empty() ? "connect to the system bus" : "connect to " + address_,
                errnoError(ENOENT));
  }

  void disconnect() {
    if (bus_) sd_->flushCloseUnref(bus_);
    bus_ = nullptr;
  }

  Error giveUp(const Error& err) {
    unavailable_ = true;
    return wrap("systemd-logind cannot be reached, so the machine may fall asleep while it works",
                err);
  }

  std::string address_;
  const SdBus* sd_ = nullptr;
  sd_bus* bus_ = nullptr;
  UniqueFd lock_;
  bool unavailable_ = false;
};

}  // namespace

std::unique_ptr<AwakeBackend> systemAwakeBackend(std::string busAddress) {
  return std::make_unique<LogindBackend>(std::move(busAddress));
}

}  // namespace tw
