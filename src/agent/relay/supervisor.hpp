#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/core/relay_events.hpp"
#include "agent/core/status.hpp"
#include "agent/ollama/ollama.hpp"
#include "agent/relay/config.hpp"
#include "agent/relay/standby.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/websocket.hpp"

namespace tw {

inline constexpr auto kPausePoll = std::chrono::milliseconds(500);
inline constexpr auto kInitialBackoff = std::chrono::seconds(1);
inline constexpr auto kMaxBackoff = std::chrono::seconds(30);
inline constexpr auto kBackoffResetSession = std::chrono::seconds(60);
inline constexpr auto kNotEnrolledWait = std::chrono::seconds(1);
inline constexpr auto kNotEnrolledLogEvery = std::chrono::seconds(600);
inline constexpr auto kDialTimeout = std::chrono::seconds(15);
inline constexpr long kCloseTokenRejected = 4401;
// A broker that completed the upgrade but never welcomes would otherwise
// hold the attempt in "connecting" for good, out of reach of pause and
// reconnect.
inline constexpr auto kWelcomeTimeout = std::chrono::seconds(30);
inline constexpr std::int64_t kHelloProtocol = 1;
// How often the supervisor looks whether the machine slept.
inline constexpr auto kStandbyCheck = std::chrono::seconds(2);

// The broker connection's kernel watch: a peer that vanished without a word
// is noticed in about 45 s (15 s idle, then 6 probes 5 s apart; sent data
// unacknowledged for 45 s), so a dead path ends the session as a failed
// write does.
inline constexpr net::KeepAlive kBrokerKeepAlive{};

struct SupervisorOptions {
  Duration welcomeTimeout = kWelcomeTimeout;
  // The first wait after a failed attempt, doubled after each further one.
  Duration initialBackoff = kInitialBackoff;
  // Where the look for standby takes its clocks from, and how often.
  StandbyDetector::UptimeFn uptime = readUptime;
  Duration standbyCheck = kStandbyCheck;
  // Told of the sessions and requests; none when null.
  RelayEvents* events = nullptr;
  // Called once each time serving pauses (the user's Pause, or the agent
  // stepping aside), after the session has ended, without waiting out the
  // back-off.
  std::function<void(const Context&)> onPaused;
};

// Keeps the agent connected until ctx ends: one attempt after another, with
// back-off, pause polling, quiet waiting while not enrolled, and a token
// refresh when the broker rejects the access token. When the machine wakes
// from standby, the live session ends at once and the next attempt starts
// without the back-off's wait: its connection is most likely dead, and the
// broker has long given up on it. A pause (the user's, or the agent stepping
// aside) that begins during a session or a back-off's wait is heard at once:
// onPaused runs as soon as the session has ended, whatever the back-off
// stands at; the end of a pause is seen by the paused wait's poll (every
// 500 ms). Everything it is given is lent for the call.
void runForever(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
                const SupervisorOptions& options = {});

// One connection attempt and, when it gets that far, the whole session.
// Returns the error that ended it.
Error serveOnce(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
                Duration welcomeTimeout = kWelcomeTimeout, RelayEvents* events = nullptr);

}  // namespace tw
