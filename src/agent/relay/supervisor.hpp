#pragma once

#include <chrono>
#include <memory>

#include "agent/core/status.hpp"
#include "agent/ollama/ollama.hpp"
#include "agent/relay/config.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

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

// Keeps the agent connected until ctx ends: one attempt after another, with
// back-off, pause polling, quiet waiting while not enrolled, and a token
// refresh when the broker rejects the access token. Everything it is given
// is lent for the call.
void runForever(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
                Duration welcomeTimeout = kWelcomeTimeout);

// One connection attempt and, when it gets that far, the whole session.
// Returns the error that ended it.
Error serveOnce(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
                Duration welcomeTimeout = kWelcomeTimeout);

}  // namespace tw
