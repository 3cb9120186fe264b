#include "agent/relay/tunnel.hpp"

#include <algorithm>

#include "agent/core/logging.hpp"

namespace tw {

namespace {

proto::Welcome normalised(proto::Welcome w) {
  if (w.MaxConcurrency <= 0) w.MaxConcurrency = 1;
  return w;
}

std::ptrdiff_t slotsFor(const proto::Welcome& w) {
  return static_cast<std::ptrdiff_t>(
      std::min<std::int64_t>(w.MaxConcurrency, std::counting_semaphore<>::max()));
}

}  // namespace

tunnel::tunnel(const Config& c, ollamaClient& o, net::WebSocket& w, proto::Welcome welcome,
               TaskGroup::ThreadStarter s, RelayEvents* e)
    : cfg(c),
      ollama(o),
      conn(w),
      welcome_(normalised(std::move(welcome))),
      starter(std::move(s)),
      sem(slotsFor(welcome_)),
      events(e) {
  conn.setWriteTimeout(kWriteTimeout);
}

Duration tunnel::requestTimeout() const {
  if (welcome_.ReqTimeoutMs > 0) return boundedMillis(welcome_.ReqTimeoutMs);
  return kDefaultRequestTimeout;
}

Duration tunnel::heartbeatInterval() const {
  if (welcome_.HeartbeatMs > 0) return boundedMillis(welcome_.HeartbeatMs);
  return kDefaultHeartbeat;
}

// The connection bounds each write's wait by kWriteTimeout (set above).
Error tunnel::send(const Context& ctx, std::string_view bytes, bool more) {
  std::lock_guard lock(writeMu);
  return conn.writeText(ctx, bytes, more);
}

Error tunnel::flush(const Context& ctx) {
  std::lock_guard lock(writeMu);
  return conn.flush(ctx);
}

Error tunnel::serve(const Context& ctx) {
  // Declared first, so destroyed last: the tasks below may use it until
  // they are joined.
  TaskGroup requests(ctx, starter);
  TaskGroup beat(requests.context());
  // The heartbeat's wait also ends when the agent steps aside, which the
  // heartbeat then sees through.
  auto [beatCtx, wake] = withCancel(requests.context());
  {
    std::lock_guard lock(drainMu);
    wakeForDrain = wake;
    if (draining) wake();
  }
  if (Error e = beat.spawn([this, beatCtx = beatCtx, &requests](const Context& session) {
        heartbeat(session, beatCtx);
        if (!session.done() && draining) finishDraining(session, requests);
      })) {
    return wrap("heartbeat", e);
  }
  Error err = readLoop(requests.context(), requests);
  {
    std::lock_guard lock(drainMu);
    wakeForDrain = {};
  }
  wake();
  return err;
}

void tunnel::drain(Duration grace) {
  CancelFunc wake;
  {
    std::lock_guard lock(drainMu);
    if (draining) return;
    drainGrace = grace;
    draining = true;
    wake = wakeForDrain;
  }
  if (wake) wake();
}

void tunnel::finishDraining(const Context& session, TaskGroup& requests) {
  Duration grace;
  {
    std::lock_guard lock(drainMu);
    grace = drainGrace;
  }
  const auto until = Clock::now() + grace;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (inflight.empty()) break;
    }
    if (Clock::now() >= until) break;
    if (!session.sleepFor(std::chrono::milliseconds(20))) return;
  }
  // As the user's Pause does: the session ends, and whatever still runs
  // is aborted with it.
  requests.cancel();
}

Error tunnel::readLoop(const Context& session, TaskGroup& requests) {
  for (;;) {
    auto msg = conn.read(session);
    if (!msg) return msg.error();
    auto frame = proto::decodeIncoming(msg->data);
    if (!frame) continue;
    const std::string& t = frame->head.T;
    if (t == "req") {
      if (frame->req) dispatch(session, requests, std::move(*frame->req));
    } else if (t == "ping") {
      (void)write(session, proto::Envelope{.T = "pong"});
    } else if (t == "cancel") {
      cancel(frame->head.ID);
    }
  }
}

void tunnel::refuse(const Context& session, const std::string& id) {
  if (events) events->requestRefused();
  (void)write(
      session,
      proto::Err{.ID = id, .Code = std::string(proto::kCodeOverloaded), .Message = "gpu busy"});
}

void tunnel::dispatch(const Context& session, TaskGroup& requests, proto::Req req) {
  // Stepping aside, the GPU is the owner's: the broker hears what it hears
  // when every slot is busy.
  if (draining || !sem.try_acquire()) {
    refuse(session, req.ID);
    return;
  }
  auto [reqCtx, reqCancel] = withTimeout(session, requestTimeout());
  {
    std::lock_guard lock(mu);
    inflight[req.ID] = reqCancel;
  }
  const std::string id = req.ID;
  Error spawned = requests.spawn([this, session, reqCtx = reqCtx, reqCancel = reqCancel, id,
                                  req = std::move(req)](const Context&) mutable {
    serveRequest(session, reqCtx, std::move(req));
    reqCancel();
    release(id);
  });
  if (spawned) {
    // No task, no answer: the broker hears what it hears when every slot is
    // busy, and the slot goes back at once.
    logf("request {} refused: {}", id, spawned.message());
    reqCancel();
    refuse(session, id);
    release(id);
  }
}

void tunnel::serveRequest(const Context& session, const Context& reqCtx, proto::Req req) {
  const std::string id = req.ID;  // req itself goes to Ollama
  std::string model;
  std::uint64_t chunks = 0, bytes = 0;
  if (events) {
    model = modelOf(req.Payload);
    events->requestStarted(model);
  }
  // The chunks of what one read of Ollama's answer brought leave together:
  // each waits for the next, and all are sent before the next read (and so
  // before the broker's pace could hold the reading back any later).
  auto result = ollama.run(
      reqCtx,
      [&](std::string line) {
        // A write error is ignored and the stream goes on; a line that is not
        // JSON cannot be embedded and is not sent.
        ++chunks;
        bytes += line.size();
        (void)write(session, proto::Chunk{.ID = id, .Delta = std::move(line)}, true);
      },
      std::move(req), [&] { (void)flush(session); });
  // The final frame goes out on the session context, so a request whose own
  // time limit ran out still tells the broker.
  if (result.err) {
    std::string code = result.code.empty() ? std::string(proto::kCodeOllamaError) : result.code;
    (void)write(session, proto::Err{.ID = id, .Code = code, .Message = result.err.message()});
  } else {
    (void)write(session, proto::End{.ID = id, .Usage = result.usage});
  }
  if (events) {
    RequestOutcome outcome = !result.err                 ? RequestOutcome::served
                             : isCanceled(reqCtx.err()) ? RequestOutcome::canceled
                                                        : RequestOutcome::failed;
    events->requestFinished(model, outcome, chunks, bytes);
  }
}

void tunnel::release(const std::string& id) {
  {
    std::lock_guard lock(mu);
    inflight.erase(id);
  }
  sem.release();
}

void tunnel::cancel(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = inflight.find(id);
  if (it != inflight.end()) it->second();
}

void tunnel::heartbeat(const Context& session, const Context& wait) {
  auto interval = heartbeatInterval();
  auto next = Clock::now() + interval;
  for (;;) {
    if (!wait.sleepUntil(next)) return;
    if (write(session, proto::Envelope{.T = "ping"})) return;
    // Like a ticker: keep the beat, but never fire twice to catch up.
    next += interval;
    if (auto now = Clock::now(); next <= now) next = now + interval;
  }
}

}  // namespace tw
