#include "agent/relay/supervisor.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "agent/core/logging.hpp"
#include "agent/relay/tunnel.hpp"
#include "base/scope.hpp"
#include "base/taskgroup.hpp"
#include "base/text.hpp"
#include "net/server_clock.hpp"
#include "net/websocket.hpp"
#include "version.hpp"

namespace tw {

namespace {

// One attempt; offset gets the broker's clock offset once it has answered
// the handshake.
Error attempt(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
              Duration welcomeTimeout, RelayEvents* events,
              std::optional<std::chrono::seconds>& offset) {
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

  net::WebSocketDialOptions options{
      .roots = cfg.RootCAs, .minTls = net::TlsVersion::tls13, .keepAlive = kBrokerKeepAlive};
  auto dialed = net::dialWebSocket(dialCtx, cfg.BrokerURL, options);
  if (!dialed) return dialed.error();
  net::WebSocket& conn = **dialed;
  conn.setReadLimit(proto::kMaxFrameSize);
  offset = conn.serverClockOffset();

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
    logf("warning: could not list local models: {}",
         notRunningOr(listed.error(), ollama.address()).message());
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

  tunnel t(cfg, ollama, conn, std::move(*welcome), {}, events);
  logf("connected: session={} max_concurrency={}", t.welcome().Session, t.welcome().MaxConcurrency);
  // The tracker may call the drain from another thread at any time, also
  // while the session ends: it reaches the tunnel only while it lives.
  struct DrainLink {
    std::mutex mu;
    tunnel* live = nullptr;
  };
  auto link = std::make_shared<DrainLink>();
  link->live = &t;
  tracker.setConnDrain([link] {
    std::lock_guard lock(link->mu);
    if (link->live) link->live->drain();
  });
  ScopeExit noDrain([&] {
    tracker.setConnDrain(nullptr);
    std::lock_guard lock(link->mu);
    link->live = nullptr;
  });
  // Stepping aside began while the hello was under way: the session ends
  // before it takes a request.
  if (tracker.isPaused()) {
    t.drain();
  } else {
    tracker.setState(kStateConnected);
  }
  if (events) events->sessionStarted();
  const auto connected = Clock::now();
  Error err = t.serve(session);
  if (events) events->sessionEnded(Clock::now() - connected);
  return err;
}

}  // namespace

Error serveOnce(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
                Duration welcomeTimeout, RelayEvents* events) {
  std::optional<std::chrono::seconds> offset;
  Error err = attempt(ctx, cfg, ollama, tracker, welcomeTimeout, events, offset);
  // A refused token and a clock far off: the token looked expired, or not
  // yet valid, to the broker.
  if (closeStatus(err) == kCloseTokenRejected) {
    if (auto note = net::clockNote(offset)) {
      return Error(err.message() + " \xe2\x80\x94 " + *note, ErrorDomain::none, 0, err);
    }
  }
  return err;
}

namespace {

// What the loop hears from outside while it may be waiting: the machine
// woke from standby (from the watch), or serving paused (from the
// tracker). Either ends the wait the loop is in, and the loop takes it
// once.
class LoopNews {
 public:
  struct Taken {
    bool woke = false;
    bool pauseBegan = false;
    bool any() const { return woke || pauseBegan; }
  };

  void postWoke() { post(&Taken::woke); }
  void postPauseBegan() { post(&Taken::pauseBegan); }

  Taken take() {
    std::lock_guard lock(mu_);
    return std::exchange(news_, Taken{});
  }
  // Waits for d, unless ctx ends or news comes first.
  void wait(const Context& ctx, Duration d) {
    auto [waitCtx, cancel] = withCancel(ctx);
    {
      std::lock_guard lock(mu_);
      if (news_.any()) {
        cancel();
        return;
      }
      wait_ = cancel;
    }
    (void)waitCtx.sleepFor(d);
    std::lock_guard lock(mu_);
    wait_ = {};
    cancel();
  }

 private:
  void post(bool Taken::*what) {
    CancelFunc wake;
    {
      std::lock_guard lock(mu_);
      news_.*what = true;
      wake = wait_;
    }
    if (wake) wake();
  }

  std::mutex mu_;
  Taken news_;
  CancelFunc wait_;
};

void watchStandby(const Context& ctx, const SupervisorOptions& options, statusTracker& tracker,
                  LoopNews& news) {
  StandbyDetector detector(options.uptime);
  (void)detector.slept();
  while (ctx.sleepFor(options.standbyCheck)) {
    auto slept = detector.slept();
    if (!slept) continue;
    logf("woke from standby after {} \xe2\x80\x94 reconnecting now",
         formatDuration(std::chrono::round<std::chrono::seconds>(*slept)));
    news.postWoke();
    tracker.Reconnect();
  }
}

}  // namespace

void runForever(const Context& ctx, Config& cfg, ollamaClient& ollama, statusTracker& tracker,
                const SupervisorOptions& options) {
  using namespace std::chrono;
  Duration backoff = options.initialBackoff;
  bool prevNotEnrolled = false;
  bool wasPaused = false;
  std::optional<Clock::time_point> lastNotEnrolledLog;

  LoopNews news;
  TaskGroup watch(ctx);
  if (Error e = watch.spawn([&](const Context& c) { watchStandby(c, options, tracker, news); })) {
    logf("standby watch: {}", e.message());
  }
  // A pause that begins while the loop waits out a back-off ends the wait:
  // the paused branch then gives the GPU back at once, not when the wait
  // is over. The end of a pause is left to the paused branch's poll, so
  // that the answer to a resume still finds the state at "paused" and the
  // next attempt follows within the poll. Declared after news, so the
  // tracker stops telling it first.
  auto pauseNews = tracker.onPauseChange([&news, &tracker] {
    if (tracker.isPaused()) news.postPauseBegan();
  });

  for (;;) {
    if (ctx.done()) return;
    if (tracker.isPaused()) {
      (void)news.take();
      tracker.setState(kStatePaused);
      // Once per pause, with the session gone: what serving needed may go.
      if (!wasPaused && options.onPaused) options.onPaused(ctx);
      wasPaused = true;
      // A Resume ends the wait; the poll only backs the news up.
      news.wait(ctx, kPausePoll);
      if (ctx.done()) return;
      continue;
    }
    wasPaused = false;

    auto start = Clock::now();
    Error err = serveOnce(ctx, cfg, ollama, tracker, options.welcomeTimeout, options.events);
    auto took = Clock::now() - start;

    bool notEnrolled = is(err, errNotEnrolled);
    Duration wait = took < kBackoffResetSession ? backoff : options.initialBackoff;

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

    LoopNews::Taken heard = news.take();
    if (!heard.any()) {
      news.wait(ctx, wait);
      heard = news.take();
    }
    if (ctx.done()) return;

    prevNotEnrolled = notEnrolled;
    // What failed before the machine slept says nothing about now.
    backoff = heard.woke ? options.initialBackoff : std::min<Duration>(wait * 2, kMaxBackoff);
  }
}

}  // namespace tw
