#include "agent/relay/supervisor.hpp"

#include <fmt/format.h>

#include <optional>

#include "agent/core/logging.hpp"
#include "agent/relay/tunnel.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "net/websocket.hpp"
#include "version.hpp"

namespace tw {

Error serveOnce(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
                Duration welcomeTimeout) {
  std::string token;
  if (cfg.TokenMgr) {
    auto access = cfg.TokenMgr->Access(ctx);
    if (!access) return access.error();
    token = std::move(*access);
  } else {
    token = cfg.Token();
  }
  tracker.setState(kStateConnecting);

  auto [dialCtx, releaseDial] = withTimeout(ctx, kDialTimeout);
  ScopeExit dialGuard([&] { releaseDial(); });

  net::WebSocketDialOptions options{.roots = cfg.RootCAs, .minTls = net::TlsVersion::tls13};
  auto dialed = net::dialWebSocket(dialCtx, cfg.BrokerURL, options);
  if (!dialed) return dialed.error();
  net::WebSocket& conn = **dialed;
  conn.setReadLimit(proto::kMaxFrameSize);

  // The session context comes from the lifetime context, not the dial one:
  // the 15 s limit is for the handshake only.
  auto [session, cancelSession] = withCancel(ctx);
  tracker.setConnCancel(cancelSession);
  ScopeExit teardown([&] {
    tracker.setConnCancel(nullptr);
    cancelSession();
    conn.closeNow();
    releaseDial();
  });

  auto listed = ollama.listModels(ctx);
  std::vector<std::string> models;
  if (listed) {
    models = *listed;
  } else {
    logf("warning: could not list local models: {}", listed.error().message());
  }
  ollama.setModels(models);
  tracker.setModels(models);
  if (!models.empty()) {
    logf("serving {} local model(s): {}", models.size(), join(models, ", "));
  } else {
    logMessage(
        "no local models found \xe2\x80\x94 run 'ollama pull <model>' on this machine, then use "
        "the tray's \"Refresh models\"");
  }

  proto::Hello hello;
  hello.Token = std::move(token);
  hello.AgentID = cfg.AgentID;
  hello.AgentVersion = version;
  if (listed) hello.Capabilities.Models = models;
  hello.Capabilities.GPU = cfg.GPUName;
  hello.Capabilities.VRAMMb = cfg.VRAMMb;
  hello.Capabilities.MaxConcurrency = cfg.MaxConcurrency;
  std::string helloBytes;
  proto::encode(helloBytes, hello);
  // Straight on the connection: no session yet, so no write lock and no
  // write limit; only the lifetime context or the connection ends the wait.
  if (Error e = conn.writeText(ctx, helloBytes)) return e;

  auto [welcomeCtx, releaseWelcome] = withTimeout(ctx, welcomeTimeout);
  auto msg = conn.read(welcomeCtx);
  releaseWelcome();
  if (!msg) {
    if (!ctx.done() && isDeadlineExceeded(welcomeCtx.err())) {
      return Error(
          fmt::format("no welcome from the broker within {}", formatDuration(welcomeTimeout)));
    }
    return msg.error();
  }
  auto welcome = proto::decodeWelcome(msg->data);
  if (!welcome) {
    conn.closeWith(net::kCloseInvalidData, "invalid welcome");
    return welcome.error();
  }

  tunnel t(cfg, ollama, conn, std::move(*welcome));
  logf("connected: session={} max_concurrency={}", t.welcome().Session, t.welcome().MaxConcurrency);
  tracker.setState(kStateConnected);
  return t.serve(session);
}

void runForever(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
                Duration welcomeTimeout) {
  using namespace std::chrono;
  Duration backoff = kInitialBackoff;
  bool prevNotEnrolled = false;
  std::optional<Clock::time_point> lastNotEnrolledLog;

  for (;;) {
    if (ctx.done()) return;
    if (tracker.isPaused()) {
      tracker.setState(kStatePaused);
      if (!ctx.sleepFor(kPausePoll)) return;
      continue;
    }

    auto start = Clock::now();
    Error err = serveOnce(ctx, cfg, ollama, tracker, welcomeTimeout);
    auto took = Clock::now() - start;

    bool notEnrolled = is(err, errNotEnrolled);
    Duration wait = took < kBackoffResetSession ? backoff : Duration(kInitialBackoff);

    if (err) {
      if (notEnrolled) {
        tracker.setStateIfNot(kStateUnenrolled, kStateConnecting);
        auto now = Clock::now();
        if (!prevNotEnrolled || !lastNotEnrolledLog ||
            now - *lastNotEnrolledLog >= kNotEnrolledLogEvery) {
          logf(
              "not enrolled \xe2\x80\x94 waiting for enrollment (retrying quietly every second; "
              "this line repeats at most every {})",
              formatDuration(kNotEnrolledLogEvery));
          lastNotEnrolledLog = now;
        }
        wait = kNotEnrolledWait;
      } else if (tracker.isPaused()) {
        logf("tunnel closed: {}", err.message());
      } else {
        logf("tunnel closed: {}", err.message());
        tracker.setError(err);
      }
    }

    if (cfg.TokenMgr && closeStatus(err) == kCloseTokenRejected) {
      if (auto refreshed = cfg.TokenMgr->Refresh(ctx); !refreshed) {
        logf("token refresh failed: {}", refreshed.error().message());
      }
    }

    if (!ctx.sleepFor(wait)) return;

    prevNotEnrolled = notEnrolled;
    backoff = std::min<Duration>(wait * 2, kMaxBackoff);
  }
}

}  // namespace tw
